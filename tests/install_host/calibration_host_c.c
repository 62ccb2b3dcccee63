/* A C99 host that loads the installed library with dlopen and drives the calibration
   entry points through their plain names alone: the record's size, the refusals, a
   cancel before any run, a full run on the calibration thread (started once, refused
   while it goes on, accepted again afterwards) and the clean-up of its working files,
   which removes a working file but neither a planted link nor what it points at.
   The scanner handle is not open, so each run ends at its first scanner command. */
#define _POSIX_C_SOURCE 200809L
#include <qx_sdk/calibration.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*tStart)(int, tCalibrationProgressFunction, tCalibrationFinishedFunction, tCalibrationHostFunction,
                      tCalibrationHostFunction, tCalibrationHostFunction, tCallbacks, int);
typedef void (*tSync)(int, tCalibrationProgressFunction, tCalibrationFinishedFunction, const char*, tCallbacks);
typedef int (*tCancel)(void);

static volatile int g_finished = 0;
static volatile int g_result = -1;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

struct Start {
  void (*entry)(void*);
  void* argument;
};

static void* Run(void* start) {
  struct Start s = *(struct Start*)start;
  free(start);
  s.entry(s.argument);
  return NULL;
}

static void* CreateThread(const char* name, int priority, unsigned int stack, void (*entry)(void*), void* argument) {
  pthread_t thread;
  struct Start* start = malloc(sizeof *start);
  (void)name;
  (void)priority;
  (void)stack;
  if (start == NULL) return NULL;
  start->entry = entry;
  start->argument = argument;
  if (pthread_create(&thread, NULL, Run, start) != 0) {
    free(start);
    return NULL;
  }
  pthread_detach(thread);
  return NULL;
}

static int Progress(int seconds) {
  (void)seconds;
  return 0;
}

static void Finished(int result) {
  pthread_mutex_lock(&g_lock);
  g_result = result;
  g_finished += 1;
  pthread_mutex_unlock(&g_lock);
}

static int Finishes(void) {
  int n;
  pthread_mutex_lock(&g_lock);
  n = g_finished;
  pthread_mutex_unlock(&g_lock);
  return n;
}

static void Pause(void) {
  struct timespec t = {0, 10 * 1000 * 1000};
  nanosleep(&t, NULL);
}

static int Fail(const char* what) {
  printf("calibration host: %s\n", what);
  return 1;
}

static int Exists(const char* path) { return access(path, F_OK) == 0; }

static int Touch(const char* path) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fputs("x", f);
  return fclose(f) == 0;
}

int main(int argc, char** argv) {
  char folder[] = "/tmp/qx_calibration_host_XXXXXX";
  char trace[256], outside[256], work[256], planted[256];
  tCallbacks callbacks;
  void* library;
  tStart start;
  tSync sync;
  tCancel cancel;
  int i;
  if (argc < 2) return Fail("usage: calibration_host_c LIBRARY");
  if (sizeof(tCallbacks) != 88) return Fail("tCallbacks is not 88 bytes");
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) return Fail(dlerror());
  *(void**)(&start) = dlsym(library, "StartCalibration");
  *(void**)(&sync) = dlsym(library, "Calibration");
  *(void**)(&cancel) = dlsym(library, "CancelZorvik");
  if (start == NULL || sync == NULL || cancel == NULL || dlsym(library, "StartMechanicalCalibration") == NULL ||
      dlsym(library, "MechanicalCalibration") == NULL || dlsym(library, "StartFendrix") == NULL ||
      dlsym(library, "Fendrix") == NULL) {
    return Fail("an entry point is missing");
  }

  if (mkdtemp(folder) == NULL) return Fail("no temporary folder");
  snprintf(trace, sizeof trace, "%s/trace", folder);
  snprintf(outside, sizeof outside, "%s/outside.ovk", folder);
  snprintf(work, sizeof work, "%s/trace/work.ovk", folder);
  snprintf(planted, sizeof planted, "%s/trace/planted.ovk", folder);
  if (mkdir(trace, 0700) != 0 || !Touch(outside) || !Touch(work) || symlink(outside, planted) != 0) {
    return Fail("the trace folder cannot be prepared");
  }

  memset(&callbacks, 0, sizeof callbacks);
  callbacks.psTraceFolderPath = trace;
  callbacks.psTmpFolderPath = folder;
  if (cancel() != 0) return Fail("CancelZorvik is not 0");
  /* No create-thread callback was ever installed: no thread, no run. */
  if (start(5, Progress, Finished, NULL, NULL, NULL, callbacks, 0) != 0) return Fail("a run started without threads");
  callbacks.fpCreateThread = CreateThread;
  if (start(5, NULL, Finished, NULL, NULL, NULL, callbacks, 0) != 0) return Fail("a run started without progress");

  if (start(5, Progress, Finished, NULL, NULL, NULL, callbacks, 0) != 1) return Fail("the run did not start");
  for (i = 0; i < 3000 && Finishes() == 0; ++i) {
    /* While it goes on, a second start is refused. */
    if (start(5, Progress, Finished, NULL, NULL, NULL, callbacks, 0) != 0) return Fail("a second run started");
    Pause();
  }
  if (Finishes() != 1) return Fail("the run did not finish");
  if (g_result == 0) return Fail("a run without scanner succeeded");
  /* The cancel made before the run was dropped: the run failed on its own. */
  if (g_result == 1111) return Fail("an old cancel reached the run");
  if (Exists(work)) return Fail("the working file was left");
  if (!Exists(outside)) return Fail("the link's target was removed");
  {
    struct stat info;
    if (lstat(planted, &info) != 0 || !S_ISLNK(info.st_mode)) return Fail("the planted link was removed");
  }

  /* Accepted again once the run has ended. */
  for (i = 0; i < 3000; ++i) {
    if (start(5, Progress, Finished, NULL, NULL, NULL, callbacks, 0) == 1) break;
    Pause();
  }
  if (i == 3000) return Fail("no run started after the first");
  for (i = 0; i < 3000 && Finishes() < 2; ++i) Pause();
  if (Finishes() != 2) return Fail("the second run did not finish");

  /* The synchronous run returns when it has ended. */
  sync(5, Progress, Finished, "setup", callbacks);
  if (Finishes() != 3) return Fail("the synchronous run did not report");
  printf("calibration host: %d\n", g_result);
  return 0;
}
