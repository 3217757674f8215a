/* Logger: one message to the console and/or a log file, each line behind a header
 * "YYYYMMDD HH:MM:SS.mmm[thread][name][tag]". A null logger means the default instance.
 * Any thread may log at any time; file output is serialised by the instance's lock. */
#ifndef VERIVIRI_LOG_H
#define VERIVIRI_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

/* Log levels and the tags the library passes with them. */
#define QZ_LOG_TRACE 0
#define QZ_LOG_DEBUG 1
#define QZ_LOG_INFO 2
#define QZ_LOG_WARN 3
#define QZ_LOG_ERROR 4

/* Targets of qz_log_cfg. */
#define QZ_LOG_TARGET_CONSOLE 0
#define QZ_LOG_TARGET_FILE 1

typedef struct qz_log {
  FILE *fp;          /* open log file, or NULL */
  char *path;        /* owned copy of the log file path, or NULL */
  char name[32];     /* printed in every header; "NONE" without a name */
  uint32_t level[3]; /* thresholds: 0 console, 1 file, 2 unused third target */
  bool flush[3];     /* flush after every message, per target */
  bool inited;
  void *lock;        /* owned mutex: file output, local-time conversion, reopening */
} qz_log_t;

/* The process-wide default instance (used by the library itself). */
VERIVIRI_EXPORT qz_log_t *qz_log_default(void);
/* Starts `log` (NULL: the default). `path` NULL for console only, `name` NULL for "NONE".
 * Returns the instance or NULL when the file cannot be opened. */
VERIVIRI_EXPORT qz_log_t *qz_log_init(qz_log_t *log, const char *path, const char *name);
/* Closes the file, frees the path and the lock, clears the record. Returns 0. */
VERIVIRI_EXPORT int qz_log_uninit(qz_log_t *log);
/* Sets threshold and flush policy of target 0 (console), 1 (file) or 2. False for an unknown
 * target, and for target 1 when no file is open (its flush flag is stored all the same). */
VERIVIRI_EXPORT bool qz_log_cfg(qz_log_t *log, int target, uint32_t level, bool flush);
VERIVIRI_EXPORT void qz_log(qz_log_t *log, uint32_t level, const char *tag, const char *fmt, ...)
    VERIVIRI_PRINTF(4, 5);
/* As qz_log with an argument list; `raw` true writes the message without header. */
VERIVIRI_EXPORT void qz_log_ex(qz_log_t *log, uint32_t level, bool raw, const char *tag,
                               const char *fmt, va_list args) VERIVIRI_PRINTF(5, 0);
/* One message without header (banners). */
VERIVIRI_EXPORT void qz_log_raw(qz_log_t *log, uint32_t level, const char *fmt, ...)
    VERIVIRI_PRINTF(3, 4);
/* Reopens the log file, truncating it when `truncate` is true. */
VERIVIRI_EXPORT void qz_log_reload(qz_log_t *log, bool truncate);

VERIVIRI_END_DECLS

#endif
