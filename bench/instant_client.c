/* A client that returns at once, so that the benchmark measures the tool and not the client. */
#include <stdint.h>

uint32_t kervInit(const void *arg);

uint32_t kervInit(const void *arg)
{
    (void)arg;
    return KERV_RESULT;
}
