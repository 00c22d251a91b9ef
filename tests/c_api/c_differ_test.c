/* A C host that feeds differ handles successive lists of result items and checks each CBOR diff
 * against a plain diff written here: quadratic, obvious, and agreeing with the rules the header
 * states (rows paired by identity in order, deletions largest first, a move wherever a paired
 * row is not where the deletions and insertions before it put it). python3-cbor2 reads one diff
 * to fix the wire form; the rest are read by the small reader below. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zelto.h"

#include "c_check.h"

#define MAX_ROWS 16

/* ---- rows ---- */

typedef struct Row {
  int id; /* -1: no _id member */
  int v;
} Row;

static FfiQueryResultItem_t *item_of(Row r) {
  char json[64];
  slice_ref_uint8_t text;
  FfiResult_FfiQueryResultItem_ptr_t made;
  if (r.id < 0) {
    snprintf(json, sizeof json, "{\"v\":%d}", r.v);
  } else {
    snprintf(json, sizeof json, "{\"_id\":%d,\"v\":%d}", r.id, r.v);
  }
  text.ptr = (uint8_t const *)json;
  text.len = strlen(json);
  made = zeltoffi_query_result_item_new(text);
  CHECK(made.error == NULL);
  return made.value;
}

/* ---- a diff as four lists ---- */

typedef struct Diff {
  size_t n_ins, n_del, n_upd, n_mov;
  uint64_t ins[MAX_ROWS], del[MAX_ROWS], upd[MAX_ROWS], mov[MAX_ROWS][2];
} Diff;

static int same_diff(Diff const *a, Diff const *b) {
  size_t i;
  if (a->n_ins != b->n_ins || a->n_del != b->n_del || a->n_upd != b->n_upd || a->n_mov != b->n_mov) return 0;
  for (i = 0; i < a->n_ins; i++)
    if (a->ins[i] != b->ins[i]) return 0;
  for (i = 0; i < a->n_del; i++)
    if (a->del[i] != b->del[i]) return 0;
  for (i = 0; i < a->n_upd; i++)
    if (a->upd[i] != b->upd[i]) return 0;
  for (i = 0; i < a->n_mov; i++)
    if (a->mov[i][0] != b->mov[i][0] || a->mov[i][1] != b->mov[i][1]) return 0;
  return 1;
}

static void print_diff(char const *name, Diff const *d) {
  size_t i;
  fprintf(stderr, "%s: ins [", name);
  for (i = 0; i < d->n_ins; i++) fprintf(stderr, " %llu", (unsigned long long)d->ins[i]);
  fprintf(stderr, " ] del [");
  for (i = 0; i < d->n_del; i++) fprintf(stderr, " %llu", (unsigned long long)d->del[i]);
  fprintf(stderr, " ] upd [");
  for (i = 0; i < d->n_upd; i++) fprintf(stderr, " %llu", (unsigned long long)d->upd[i]);
  fprintf(stderr, " ] mov [");
  for (i = 0; i < d->n_mov; i++)
    fprintf(stderr, " %llu>%llu", (unsigned long long)d->mov[i][0], (unsigned long long)d->mov[i][1]);
  fprintf(stderr, " ]\n");
}

/* ---- a reader of exactly the diff's CBOR: unsigned integers, arrays, a map of texts ---- */

typedef struct Cursor {
  uint8_t const *p;
  size_t left;
  int bad;
} Cursor;

/* The head of the next item: its major type, and its argument. */
static int head(Cursor *c, uint64_t *arg) {
  uint8_t b;
  int extra, i;
  if (c->left == 0) {
    c->bad = 1;
    return -1;
  }
  b = *c->p++;
  c->left--;
  *arg = b & 31;
  if (*arg < 24) return b >> 5;
  extra = *arg == 24 ? 1 : *arg == 25 ? 2 : *arg == 26 ? 4 : *arg == 27 ? 8 : -1;
  if (extra < 0 || c->left < (size_t)extra) {
    c->bad = 1;
    return -1;
  }
  /* Shortest form only: a longer head than the value needs is refused. */
  *arg = 0;
  for (i = 0; i < extra; i++) *arg = (*arg << 8) | *c->p++;
  c->left -= (size_t)extra;
  if ((extra == 1 && *arg < 24) || (extra > 1 && *arg < (1ull << (4 * extra)))) c->bad = 1;
  return b >> 5;
}

static void read_key(Cursor *c, char const *want) {
  uint64_t n;
  if (head(c, &n) != 3 || n != strlen(want) || c->left < n || memcmp(c->p, want, n) != 0) {
    c->bad = 1;
    return;
  }
  c->p += n;
  c->left -= n;
}

static size_t read_uints(Cursor *c, uint64_t *out) {
  uint64_t n, i, v;
  if (head(c, &n) != 4 || n > MAX_ROWS) {
    c->bad = 1;
    return 0;
  }
  for (i = 0; i < n; i++) {
    if (head(c, &v) != 0) c->bad = 1;
    out[i] = v;
  }
  return (size_t)n;
}

static int parse_diff(slice_boxed_uint8_t bytes, Diff *d) {
  Cursor c;
  uint64_t n, i, pair;
  c.p = bytes.ptr;
  c.left = bytes.len;
  c.bad = 0;
  memset(d, 0, sizeof *d);
  if (head(&c, &n) != 5 || n != 4) return 0;
  read_key(&c, "insertions");
  d->n_ins = read_uints(&c, d->ins);
  read_key(&c, "deletions");
  d->n_del = read_uints(&c, d->del);
  read_key(&c, "updates");
  d->n_upd = read_uints(&c, d->upd);
  read_key(&c, "moves");
  if (head(&c, &n) != 4 || n > MAX_ROWS) return 0;
  d->n_mov = (size_t)n;
  for (i = 0; i < n; i++) {
    if (head(&c, &pair) != 4 || pair != 2) return 0;
    if (head(&c, &d->mov[i][0]) != 0 || head(&c, &d->mov[i][1]) != 0) return 0;
  }
  return !c.bad && c.left == 0;
}

/* ---- the plain diff ---- */

/* Two rows are the same row: equal _id (a missing one counts as one more value), or, without
 * identity paths, equal whole values. */
static int same_row(Row a, Row b, int by_id) { return by_id ? a.id == b.id : a.id == b.id && a.v == b.v; }

static void plain_diff(Row const *old, size_t m, Row const *neu, size_t k, int by_id, Diff *d) {
  int old_partner[MAX_ROWS], new_partner[MAX_ROWS];
  size_t i, j, deleted_before[MAX_ROWS], deleted = 0, inserted = 0;
  memset(d, 0, sizeof *d);
  for (j = 0; j < m; j++) old_partner[j] = -1;
  /* Each new row takes the first unpaired old row of its identity. */
  for (i = 0; i < k; i++) {
    new_partner[i] = -1;
    for (j = 0; j < m; j++) {
      if (old_partner[j] < 0 && same_row(old[j], neu[i], by_id)) {
        old_partner[j] = (int)i;
        new_partner[i] = (int)j;
        break;
      }
    }
  }
  for (j = 0; j < m; j++) {
    deleted_before[j] = deleted;
    if (old_partner[j] < 0) deleted++;
  }
  for (j = m; j-- > 0;)
    if (old_partner[j] < 0) d->del[d->n_del++] = j;
  for (i = 0; i < k; i++) {
    size_t p;
    if (new_partner[i] < 0) {
      d->ins[d->n_ins++] = i;
      inserted++;
      continue;
    }
    p = (size_t)new_partner[i];
    if (old[p].v != neu[i].v) d->upd[d->n_upd++] = i;
    if (i != p - deleted_before[p] + inserted) {
      d->mov[d->n_mov][0] = p;
      d->mov[d->n_mov][1] = i;
      d->n_mov++;
    }
  }
}

static slice_boxed_uint8_t diff_rows(FfiDiffer_t *differ, Row const *rows, size_t n) {
  FfiQueryResultItem_t *items[MAX_ROWS];
  slice_ref_FfiQueryResultItem_ptr_t list;
  slice_boxed_uint8_t out;
  size_t i;
  for (i = 0; i < n; i++) items[i] = item_of(rows[i]);
  list.ptr = (FfiQueryResultItem_t const *const *)items;
  list.len = n;
  out = zeltoffi_differ_diff(differ, list);
  /* The differ holds its own references. */
  for (i = 0; i < n; i++) zeltoffi_query_result_item_free(items[i]);
  return out;
}

/* Random lists, each fed after the one before, against the plain diff. */
static void random_lists_agree_with_the_plain_diff(int by_id) {
  FfiDiffer_t *differ;
  Row prev[MAX_ROWS], next[MAX_ROWS];
  size_t n_prev = 0, n_next, i;
  int round;
  if (by_id) {
    differ = zeltoffi_differ_new();
  } else {
    slice_ref_char_const_ptr_t none = {NULL, 0};
    FfiResult_FfiDiffer_ptr_t made;
    char const *unused[1] = {"x"};
    none.ptr = unused; /* a real pointer and no elements */
    made = zeltoffi_differ_new_with_identity_key_paths_throws(none);
    CHECK(made.error == NULL);
    differ = made.value;
    CHECK(zeltoffi_differ_identity_key_path_count(differ) == 0);
  }
  srand(by_id ? 7 : 11);
  for (round = 0; round < 300; round++) {
    slice_boxed_uint8_t bytes;
    Diff got, want;
    n_next = (size_t)(rand() % 9);
    for (i = 0; i < n_next; i++) {
      /* Few identities, so repeats and missing ones come up; few contents, so updates do. */
      next[i].id = rand() % 7 - 1;
      next[i].v = rand() % 3;
    }
    bytes = diff_rows(differ, next, n_next);
    plain_diff(prev, n_prev, next, n_next, by_id, &want);
    if (!parse_diff(bytes, &got)) {
      fprintf(stderr, "round %d: the diff does not read back\n", round);
      failures++;
    } else if (!same_diff(&got, &want)) {
      fprintf(stderr, "round %d (%s):\n", round, by_id ? "by _id" : "whole values");
      print_diff("got", &got);
      print_diff("want", &want);
      failures++;
    }
    zelto_c_bytes_free(bytes);
    memcpy(prev, next, sizeof next);
    n_prev = n_next;
  }
  zeltoffi_differ_free(differ);
}

/* ---- the wire form, read by an outside decoder ---- */

static void default_differ_and_wire_form(void) {
  FfiDiffer_t *differ = zeltoffi_differ_new();
  Row ab[2] = {{1, 0}, {2, 0}};
  Row ba[3] = {{2, 5}, {3, 0}, {1, 0}};
  slice_boxed_uint8_t bytes;
  char_p_boxed_t path;

  CHECK(zeltoffi_differ_identity_key_path_count(differ) == 1);
  path = zeltoffi_differ_identity_key_path_at(differ, 0);
  CHECK(path != NULL && strcmp(path, "_id") == 0);
  zelto_c_string_free(path);

  bytes = diff_rows(differ, ab, 2);
  CHECK(cbor_reads_in_order_as(bytes.ptr, bytes.len, "{\"insertions\":[0,1],\"deletions\":[],\"updates\":[],\"moves\":[]}"));
  zelto_c_bytes_free(bytes);
  bytes = diff_rows(differ, ab, 2);
  CHECK(cbor_reads_in_order_as(bytes.ptr, bytes.len, "{\"insertions\":[],\"deletions\":[],\"updates\":[],\"moves\":[]}"));
  zelto_c_bytes_free(bytes);
  bytes = diff_rows(differ, ba, 3);
  CHECK(cbor_reads_in_order_as(bytes.ptr, bytes.len,
                      "{\"insertions\":[1],\"deletions\":[],\"updates\":[0],\"moves\":[[1,0],[0,2]]}"));
  zelto_c_bytes_free(bytes);
  zeltoffi_differ_free(differ);
}

/* ---- identity key paths ---- */

static FfiErrorCode_t paths_fail(char const *const *paths, size_t n, char const *prefix) {
  slice_ref_char_const_ptr_t list;
  FfiResult_FfiDiffer_ptr_t made;
  FfiErrorCode_t code;
  char_p_boxed_t description;
  list.ptr = paths;
  list.len = n;
  made = zeltoffi_differ_new_with_identity_key_paths_throws(list);
  if (made.error == NULL) {
    fprintf(stderr, "identity key paths were accepted\n");
    failures++;
    zeltoffi_differ_free(made.value);
    return -1;
  }
  CHECK(made.value == NULL);
  code = zeltoffi_error_code(made.error);
  description = zeltoffi_error_description(made.error);
  if (prefix != NULL && strncmp(description, prefix, strlen(prefix)) != 0) {
    fprintf(stderr, "description \"%s\", want \"%s...\"\n", description, prefix);
    failures++;
  }
  zelto_c_string_free(description);
  zeltoffi_error_free(made.error);
  return code;
}

static void identity_key_paths(void) {
  char const *dotted[2] = {"a.b", "`c.d`"};
  slice_ref_char_const_ptr_t list = {dotted, 2};
  FfiResult_FfiDiffer_ptr_t made = zeltoffi_differ_new_with_identity_key_paths_throws(list);
  CHECK(made.error == NULL);
  if (made.error == NULL) {
    char_p_boxed_t first = zeltoffi_differ_identity_key_path_at(made.value, 0);
    char_p_boxed_t second = zeltoffi_differ_identity_key_path_at(made.value, 1);
    CHECK(zeltoffi_differ_identity_key_path_count(made.value) == 2);
    CHECK(first != NULL && strcmp(first, "a.b") == 0);
    CHECK(second != NULL && strcmp(second, "`c.d`") == 0);
    /* At or past the count: NULL, not a read past the list. */
    CHECK(zeltoffi_differ_identity_key_path_at(made.value, 2) == NULL);
    CHECK(zeltoffi_differ_identity_key_path_at(made.value, (size_t)-1) == NULL);
    zelto_c_string_free(first);
    zelto_c_string_free(second);
    zeltoffi_differ_free(made.value);
  }
  {
    char const *bad[2] = {"_id", "("};
    CHECK(paths_fail(bad, 2, "<differ> Error when parsing identity key path (: ") == FFI_ERROR_CODE_DIFFER_IDENTITY_KEY_PATH_INVALID);
  }
  {
    char const *empty[1] = {""};
    CHECK(paths_fail(empty, 1, "<differ> Error when parsing identity key path : ") == FFI_ERROR_CODE_DIFFER_IDENTITY_KEY_PATH_INVALID);
  }
  {
    char const *not_utf8[1] = {"a\xff"};
    CHECK(paths_fail(not_utf8, 1, "<differ> Error when parsing identity key path a\xef\xbf\xbd: ") ==
          FFI_ERROR_CODE_DIFFER_IDENTITY_KEY_PATH_INVALID);
  }
}

/* ---- bad host input ---- */

/* Runs `body` with standard error going to a file; whether what it wrote contains `want`. */
static int reports(void (*body)(void), char const *want) {
  char path[] = "/tmp/c_differ_test_XXXXXX";
  char got[4096] = {0};
  int fd = mkstemp(path), saved;
  ssize_t n;
  if (fd < 0) return 0;
  fflush(stderr);
  saved = dup(2);
  dup2(fd, 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  lseek(fd, 0, SEEK_SET);
  n = read(fd, got, sizeof got - 1);
  close(fd);
  unlink(path);
  if (n < 0) return 0;
  if (strstr(got, want) == NULL) {
    fprintf(stderr, "stderr was \"%s\", want \"%s\"\n", got, want);
    return 0;
  }
  return 1;
}

static FfiDiffer_t *shared_differ;
static slice_boxed_uint8_t last_out;

static void diff_null_array(void) {
  slice_ref_FfiQueryResultItem_ptr_t list = {NULL, 3};
  last_out = zeltoffi_differ_diff(shared_differ, list);
}

static void diff_null_differ(void) {
  slice_ref_FfiQueryResultItem_ptr_t list = {NULL, 0};
  last_out = zeltoffi_differ_diff(NULL, list);
}

static void bad_input(void) {
  Row one[1] = {{1, 0}};
  FfiQueryResultItem_t *item = item_of(one[0]);
  FfiQueryResultItem_t const *with_null[2];
  uint64_t words[4] = {0, 0, 0, 0};
  slice_ref_FfiQueryResultItem_ptr_t list;
  slice_boxed_uint8_t bytes;
  Diff d;

  shared_differ = zeltoffi_differ_new();
  bytes = diff_rows(shared_differ, one, 1);
  zelto_c_bytes_free(bytes);

  /* A NULL array with elements: reported, nothing diffed, the previous result stays. */
  CHECK(reports(diff_null_array, "Encountered invalid bit-pattern for field `.items.ptr`"));
  CHECK(last_out.len == 0);
  zelto_c_bytes_free(last_out);
  CHECK(reports(diff_null_differ, "Encountered invalid bit-pattern for field `.differ`"));
  CHECK(last_out.len == 0);
  zelto_c_bytes_free(last_out);

  /* A NULL element, and a misaligned array. */
  with_null[0] = item;
  with_null[1] = NULL;
  list.ptr = with_null;
  list.len = 2;
  bytes = zeltoffi_differ_diff(shared_differ, list);
  CHECK(bytes.len == 0);
  zelto_c_bytes_free(bytes);
  list.ptr = (FfiQueryResultItem_t const *const *)((char const *)words + 1);
  list.len = 1;
  bytes = zeltoffi_differ_diff(shared_differ, list);
  CHECK(bytes.len == 0);
  zelto_c_bytes_free(bytes);

  /* None of that moved the differ on: the same row again is no change. */
  bytes = diff_rows(shared_differ, one, 1);
  CHECK(parse_diff(bytes, &d) && d.n_ins == 0 && d.n_del == 0 && d.n_upd == 0 && d.n_mov == 0);
  zelto_c_bytes_free(bytes);

  /* A NULL array of no elements is an empty list: the row is gone. */
  list.ptr = NULL;
  list.len = 0;
  bytes = zeltoffi_differ_diff(shared_differ, list);
  CHECK(parse_diff(bytes, &d) && d.n_del == 1 && d.del[0] == 0 && d.n_ins == 0);
  zelto_c_bytes_free(bytes);

  /* NULL handles elsewhere. */
  CHECK(zeltoffi_differ_identity_key_path_count(NULL) == 0);
  CHECK(zeltoffi_differ_identity_key_path_at(NULL, 0) == NULL);
  zeltoffi_differ_free(NULL);
  {
    char const *with_null_path[2] = {"_id", NULL};
    CHECK(paths_fail(with_null_path, 2, NULL) == FFI_ERROR_CODE_UNKNOWN);
    CHECK(paths_fail(NULL, 1, NULL) == FFI_ERROR_CODE_UNKNOWN);
  }
  {
    /* A NULL array of no paths: reported, then a differ of whole values. */
    slice_ref_char_const_ptr_t none = {NULL, 0};
    FfiResult_FfiDiffer_ptr_t made = zeltoffi_differ_new_with_identity_key_paths_throws(none);
    CHECK(made.error == NULL && zeltoffi_differ_identity_key_path_count(made.value) == 0);
    zeltoffi_differ_free(made.value);
  }

  zeltoffi_query_result_item_free(item);
  zeltoffi_differ_free(shared_differ);
}

int main(void) {
  default_differ_and_wire_form();
  random_lists_agree_with_the_plain_diff(1);
  random_lists_agree_with_the_plain_diff(0);
  identity_key_paths();
  bad_input();
  if (checks_exit_status() != 0) return 1;
  printf("all differ checks passed\n");
  return 0;
}
