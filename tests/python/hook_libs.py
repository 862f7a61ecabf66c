"""Native hook libraries for the tests, written in C and compiled with `cc`.

`build(tmp_dir)` compiles every library below and returns {name: path}. A
missing compiler fails the tests that need it (never skips them). The
libraries share state with the tests through exported globals, read and set
with ctypes: ctypes opens the same file, so the loader hands back the very
mapping the database loaded.
"""

import ctypes
import os
import shutil
import subprocess

import pytest

HEADER = r"""
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>
typedef struct { uint64_t id; float score; uint32_t reserved; } hit_t;
"""

# Scripted staged library: per stage a status, a count to report (-1 keeps
# it) and records to write; it notes what it saw.
SCRIPTED = HEADER + r"""
uint32_t zorvane_hook_abi_version(void) { return 2; }
int32_t zt_status[7];
int64_t zt_count[7];
hit_t zt_records[7][16];
size_t zt_nrecords[7];
int64_t zt_calls[7];
size_t zt_capacity[7];
size_t zt_count_in[7];
size_t zt_query_len[7];
uint64_t zt_ids_in[7][16];
int64_t zt_dirty;  /* records handed over with nonzero reserved or filler bytes */
void zt_reset(void) {
  for (int s = 0; s < 7; ++s) {
    zt_status[s] = 0; zt_count[s] = -1; zt_nrecords[s] = 0; zt_calls[s] = 0;
    zt_capacity[s] = 0; zt_count_in[s] = 0; zt_query_len[s] = 0;
  }
  zt_dirty = 0;
}
int32_t zorvane_hook_invoke_v2(uint32_t stage, const float* query, size_t query_len, hit_t* hits,
                               size_t capacity, size_t* count) {
  (void)query;
  if (stage < 1 || stage > 6) return 99;
  __atomic_add_fetch(&zt_calls[stage], 1, __ATOMIC_SEQ_CST);
  zt_capacity[stage] = capacity;
  zt_count_in[stage] = *count;
  zt_query_len[stage] = query_len;
  for (size_t i = 0; i < capacity; ++i) {
    if (hits[i].reserved != 0) __atomic_add_fetch(&zt_dirty, 1, __ATOMIC_SEQ_CST);
    if (i >= *count && (hits[i].id != 0 || hits[i].score != 0.0f)) __atomic_add_fetch(&zt_dirty, 1, __ATOMIC_SEQ_CST);
    if (i < 16) zt_ids_in[stage][i] = i < *count ? hits[i].id : 0;
  }
  for (size_t i = 0; i < zt_nrecords[stage] && i < capacity; ++i) hits[i] = zt_records[stage][i];
  if (zt_count[stage] >= 0) *count = (size_t)zt_count[stage];
  return zt_status[stage];
}
"""

# Legacy entries only: recall answers with the listed records and reports
# `zl_recall_count`; rerank rescoring by id (a listed id with score NaN
# becomes id 0, i.e. dropped).
LEGACY = HEADER + r"""
int32_t zl_recall_status;
int64_t zl_recall_calls;
size_t zl_recall_top_k;
hit_t zl_recall_records[64];
size_t zl_recall_nrecords;
size_t zl_recall_count;
int32_t zl_rerank_status;
int64_t zl_rerank_calls;
uint64_t zl_rerank_ids[8];
float zl_rerank_scores[8];
size_t zl_rerank_n;
void zl_reset(void) {
  zl_recall_status = 0; zl_recall_calls = 0; zl_recall_top_k = 0; zl_recall_nrecords = 0; zl_recall_count = 0;
  zl_rerank_status = 0; zl_rerank_calls = 0; zl_rerank_n = 0;
}
int32_t zorvane_recall(const float* query, size_t query_len, size_t top_k, hit_t* out, size_t* count) {
  (void)query; (void)query_len;
  zl_recall_calls++;
  zl_recall_top_k = top_k;
  if (zl_recall_status != 0) return zl_recall_status;
  for (size_t i = 0; i < zl_recall_nrecords && i < 2 * top_k; ++i) out[i] = zl_recall_records[i];
  *count = zl_recall_count;
  return 0;
}
int32_t zorvane_rerank(hit_t* hits, size_t count) {
  zl_rerank_calls++;
  if (zl_rerank_status != 0) return zl_rerank_status;
  for (size_t i = 0; i < count; ++i) {
    int listed = 0;
    for (size_t j = 0; j < zl_rerank_n; ++j) {
      if (hits[i].id == zl_rerank_ids[j]) {
        listed = 1;
        if (zl_rerank_scores[j] != zl_rerank_scores[j]) hits[i].id = 0; else hits[i].score = zl_rerank_scores[j];
      }
    }
    if (!listed) hits[i].id = 0;
  }
  return 0;
}
"""

RECALL_ONLY = HEADER + r"""
int32_t zorvane_recall(const float* q, size_t n, size_t k, hit_t* out, size_t* count) {
  (void)q; (void)n; (void)k; (void)out; *count = 0; return 0;
}
"""

V2_NO_VERSION = HEADER + r"""
int32_t zorvane_hook_invoke_v2(uint32_t s, const float* q, size_t n, hit_t* h, size_t c, size_t* k) {
  (void)s; (void)q; (void)n; (void)h; (void)c; (void)k; return 0;
}
"""

V2_VERSION_1 = V2_NO_VERSION + r"""
uint32_t zorvane_hook_abi_version(void) { return 1; }
"""

VERSION_ONLY_7 = r"""
#include <stdint.h>
uint32_t zorvane_hook_abi_version(void) { return 7; }
"""

VERSION_ONLY_3 = r"""
#include <stdint.h>
uint32_t zorvane_hook_abi_version(void) { return 3; }
"""

# Stage 1 waits until the test sets zb_release, having set zb_entered.
BLOCKING = HEADER + r"""
uint32_t zorvane_hook_abi_version(void) { return 2; }
volatile int zb_entered;
volatile int zb_release;
int32_t zorvane_hook_invoke_v2(uint32_t stage, const float* q, size_t n, hit_t* h, size_t c, size_t* k) {
  (void)q; (void)n; (void)h; (void)c; (void)k;
  if (stage == 1) {
    zb_entered = 1;
    while (!zb_release) usleep(1000);
  }
  return 0;
}
"""

SOURCES = {
    "scripted": SCRIPTED,
    "legacy": LEGACY,
    "recall_only": RECALL_ONLY,
    "v2_no_version": V2_NO_VERSION,
    "v2_version_1": V2_VERSION_1,
    "version_only_7": VERSION_ONLY_7,
    "version_only_3": VERSION_ONLY_3,
    "blocking": BLOCKING,
}


def build(directory):
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.fail("the native hook tests need a C compiler named cc")
    paths = {}
    for name, source in SOURCES.items():
        src = os.path.join(directory, name + ".c")
        lib = os.path.join(directory, "lib" + name + ".so")
        with open(src, "w") as f:
            f.write(source)
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-Wall", "-Werror", "-o", lib, src], check=True,
                       capture_output=True, timeout=120)
        paths[name] = lib
    return paths


class Globals:
    """The exported globals of a loaded library, by name and C type."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)

    def array(self, name, ctype, n):
        return (ctype * n).in_dll(self.lib, name)

    def value(self, name, ctype):
        return ctype.in_dll(self.lib, name)


class HitRecord(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint64), ("score", ctypes.c_float), ("reserved", ctypes.c_uint32)]
