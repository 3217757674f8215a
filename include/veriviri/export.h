/* Export and linkage macros shared by every public veriviri header. */
#ifndef VERIVIRI_EXPORT_H
#define VERIVIRI_EXPORT_H

#if defined(VERIVIRI_STATIC_DEFINE)
#define VERIVIRI_EXPORT
#elif defined(_WIN32)
#if defined(VERIVIRI_BUILDING)
/* Building the Windows DLL exports the public symbols; programs that use it import them instead. */
#define VERIVIRI_EXPORT __declspec(dllexport)
#else
#define VERIVIRI_EXPORT __declspec(dllimport)
#endif
#else
/* Keeps public symbols visible even when the build hides symbols by default. */
#define VERIVIRI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
/* C linkage keeps the exported names unmangled for C++ callers. */
#define VERIVIRI_BEGIN_DECLS extern "C" {
#define VERIVIRI_END_DECLS }
#else
#define VERIVIRI_BEGIN_DECLS
#define VERIVIRI_END_DECLS
#endif

#if defined(__GNUC__)
/* Lets GCC-compatible compilers check printf-style arguments; both indices are 1-based parameter
   positions. */
#define VERIVIRI_PRINTF(fmt_idx, arg_idx) __attribute__((format(printf, fmt_idx, arg_idx)))
#else
#define VERIVIRI_PRINTF(fmt_idx, arg_idx)
#endif

#endif
