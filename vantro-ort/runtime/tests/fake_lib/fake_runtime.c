/* A stand-in runtime library for loader tests. VANTRO_FAKE_ORT_MODE picks its behaviour:
 * unset or "ok" serves table version 29; "v128" and "v200" report versions 1.28.0 and 2.0.0 and
 * serve no table; "null_base" returns no base; "flaky" serves the table on the first request only. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef void (*any_fn)(void);
typedef struct {
  const void* (*get_api)(uint32_t);
  const char* (*get_version)(void);
} api_base;

static any_fn table[425];
static int requests;

static const char* mode(void) {
  const char* m = getenv("VANTRO_FAKE_ORT_MODE");
  return m ? m : "ok";
}

static const void* get_api(uint32_t version) {
  const char* m = mode();
  if (strcmp(m, "v128") == 0 || strcmp(m, "v200") == 0) return NULL;
  if (strcmp(m, "flaky") == 0 && requests++ > 0) return NULL;
  return version == 29 ? (const void*)table : NULL;
}

static const char* get_version(void) {
  const char* m = mode();
  if (strcmp(m, "v128") == 0) return "1.28.0";
  if (strcmp(m, "v200") == 0) return "2.0.0";
  return "1.29.0";
}

static const api_base base = {get_api, get_version};

const api_base* OrtGetApiBase(void) {
  if (strcmp(mode(), "null_base") == 0) return NULL;
  return &base;
}
