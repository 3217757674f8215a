// Small linear-algebra helpers on heap-allocated 3x3 double matrices (nine elements, row by
// row). Objects are plain calloc'ed arrays that their users release with free().
#pragma once

namespace veriviri {

// A new 3x3 matrix: zeros, or a copy of `src` when it is given. Null when memory is exhausted.
double *m3_create(const double *src);
// `m` set to identity; a null `m` allocates a new matrix first (null if that fails).
double *m3_identity(double *m);
// Copies the nine elements of `src` into `dst` and returns `dst`; a null `dst` returns a new
// copy (null if that fails).
double *m3_copy(const double *src, double *dst);
// Inverse of `m` written into `dst`, or into `m` when `dst` is null; returns the matrix
// written. A matrix with a determinant of exactly 0 leaves the destination unchanged.
double *m3_inverse(double *m, double *dst);

}  // namespace veriviri
