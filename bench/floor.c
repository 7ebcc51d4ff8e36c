/* The floor for the tool's start-up cost: the same job, written in plain C and built with the
 * same flags. It loads the client, resolves and calls kervInit, closes the client and reports
 * with the same texts and statuses. Only the benchmark builds it. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

static const char USAGE_STRING[] =
    "Usage: qvr_provision_tool\n"
    "Invoke kervclient to provision QVR Fw. Root privilege is required.\n";
static const char MISSING_STRING[] =
    "Optional modules libkervclient.so or kervInit() cannot be found.\n"
    "Trusted platform service is unavailable. Refer to README for details.\n";
static const char ERR_STRING[] = "Optional modules kervInit() returned error.\n"
                                 "Trusted platform service is unavailable. Check log in "
                                 "/opt/Orvan/kervClient/log/kervClient.log.\n";

typedef uint32_t (*kervInit_t)(const void *);

static uint32_t floor_init(void)
{
    uint32_t status = 0;
    void *hmodule = dlopen("libkervclient.so", RTLD_LAZY);
    if (hmodule == NULL)
        return 2;
    (void)dlerror();
    kervInit_t init;
    *(void **)&init = dlsym(hmodule, "kervInit");
    if (dlerror() != NULL || init == NULL)
        status = 2;
    else if (init(NULL) != 0)
        status = 3;
    (void)dlclose(hmodule);
    return status;
}

int main(int argc, char **argv)
{
    (void)argv;
    if (argc != 1 || getuid() != 0) {
        (void)fputs(USAGE_STRING, stderr);
        return 1;
    }
    uint32_t status = floor_init();
    if (status == 2)
        (void)fputs(MISSING_STRING, stderr);
    else if (status == 3)
        (void)fputs(ERR_STRING, stderr);
    return (int)status;
}
