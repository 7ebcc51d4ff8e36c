/* Stand-in for the kervclient library, for demos and tests only: it provisions nothing.
 *
 * It offers what the tool relies on and nothing more: the file name libkervclient.so and an
 * exported kervInit(const void *) that returns 0 on success. Each call appends one line to the
 * client's log and fails (non-zero) when that line cannot be written. It has no install rule and
 * must never reach a real machine: there the tool would report success with nothing provisioned.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define KERV_STANDIN_DEFAULT_LOG "/opt/Orvan/kervClient/log/kervClient.log"
/* Read by this stand-in only, so that demos and tests can keep their log out of /opt. */
#define KERV_STANDIN_LOG_ENV "KERVCLIENT_STANDIN_LOG"

enum {
    KERV_OK = 0,
    KERV_ERR_LOG_PATH = 1, /* the log's path is too long or its folder cannot be made */
    KERV_ERR_LOG_OPEN = 2,
    KERV_ERR_LOG_WRITE = 3,
};

/* mkdir -p of the folders above the log file. */
static int make_parent_dirs(char *path)
{
    for (char *p = strchr(path + 1, '/'); p != NULL; p = strchr(p + 1, '/')) {
        *p = '\0';
        int rc = mkdir(path, 0755);
        *p = '/';
        if (rc != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

__attribute__((visibility("default"))) uint32_t kervInit(const void *arg)
{
    /* secure_getenv: in a set-user-ID process the caller does not get to choose where root writes.
     */
    const char *log = secure_getenv(KERV_STANDIN_LOG_ENV);
    if (log == NULL || log[0] == '\0')
        log = KERV_STANDIN_DEFAULT_LOG;

    char path[PATH_MAX];
    if (strlen(log) >= sizeof path)
        return KERV_ERR_LOG_PATH;
    strcpy(path, log);
    if (make_parent_dirs(path) != 0)
        return KERV_ERR_LOG_PATH;

    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return KERV_ERR_LOG_OPEN;

    char stamp[32] = "";
    time_t now = time(NULL);
    struct tm utc;
    if (gmtime_r(&now, &utc) != NULL)
        (void)strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    char line[256];
    int len = snprintf(line, sizeof line,
                       "%s kervInit(%s): stand-in client, nothing provisioned (pid %ld)\n", stamp,
                       arg == NULL ? "NULL" : "non-NULL", (long)getpid());
    int ok = len > 0 && (size_t)len < sizeof line && write(fd, line, (size_t)len) == len;
    if (close(fd) != 0)
        ok = 0;
    return ok ? KERV_OK : KERV_ERR_LOG_WRITE;
}
