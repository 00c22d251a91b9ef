/* A C host of the older interface: transactions it holds across calls, the
 * collection functions that read, write, remove, evict and query in them, and
 * document handles edited in memory. python3-cbor2 reads the CBOR the library
 * hands out. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelto.h"

#include "c_check.h"

/* The calling thread's last message begins with `prefix` (and is taken). */
static int message_begins(char const *prefix) {
  /* Fetching the message also takes it, so each failure can be checked once, and the next check
     sees only what was set after this one. */
  char_p_boxed_t m = zelto_error_message();
  int ok;
  /* Having no message at all counts as a failed match, so a caller also proves that the library
     left one. */
  if (m == NULL) {
    fprintf(stderr, "no message, want \"%s...\"\n", prefix);
    return 0;
  }
  ok = strncmp(m, prefix, strlen(prefix)) == 0;
  if (!ok) fprintf(stderr, "message \"%s\", want \"%s...\"\n", m, prefix);
  zelto_c_string_free(m);
  return ok;
}

static void drop_message(void) {
  /* Used after a refusal whose wording does not matter. Taking the message here keeps it from
     being mistaken for the result of a later call, such as the check in transactions() that
     expects none. */
  char_p_boxed_t m = zelto_error_message();
  if (m != NULL) zelto_c_string_free(m);
}

/* CBOR text strings of the ids used here ("a".."e"). */
static uint8_t const kIdA[] = {0x61, 'a'};
static uint8_t const kIdB[] = {0x61, 'b'};
static uint8_t const kIdC[] = {0x61, 'c'};
static uint8_t const kIdD[] = {0x61, 'd'};
static uint8_t const kIdZ[] = {0x61, 'z'};
/* A float is not a document id. */
static uint8_t const kIdFloat[] = {0xF9, 0x3C, 0x00};

/* {"_id": "<x>", "n": <n>, "color": "<c3>"} with a one-letter id and a three-letter colour. */
static size_t car(uint8_t *out, char id, uint8_t n, char const *color) {
  /* `n` goes in as one raw byte, and CBOR reads a single byte as a small unsigned integer only
     from 0 to 23, so callers must stay in that range; the largest used here is 23. The closing
     0x63 announces a text of exactly three bytes, which is why `color` must supply three. */
  uint8_t const head[] = {0xA3, 0x63, '_', 'i', 'd', 0x61, (uint8_t)id, 0x61, 'n', n, 0x65, 'c', 'o', 'l', 'o', 'r', 0x63};
  memcpy(out, head, sizeof head);
  memcpy(out + sizeof head, color, 3);
  /* 17 head bytes plus 3 colour bytes make 20, well inside the 64-byte buffers the callers pass. */
  return sizeof head + 3;
}

/* Inserts one car and returns 0 or the library's status, printing the reason on failure. With a
   `txn` the write belongs to that transaction; with NULL it is visible to the next reader as soon
   as the call returns. The NULL form is used here only while no write transaction is held, because
   writers wait for each other. */
static int insert(Zelto_t *zelto, char id, uint8_t n, char const *color, CWriteTransaction_t *txn) {
  uint8_t doc[64];
  size_t len = car(doc, id, n, color);
  DocIdResult_t r = zelto_collection_insert_value(zelto, "cars", doc, len, WRITE_STRATEGY_MERGE, NULL, txn);
  if (r.status_code != 0) {
    char_p_boxed_t m = zelto_error_message();
    fprintf(stderr, "insert of %c failed: %d %s\n", id, (int)r.status_code, m != NULL ? m : "");
    if (m != NULL) zelto_c_string_free(m);
    return r.status_code;
  }
  /* On success the returned id is the caller's to release, even though this helper has no use for
     it. */
  zelto_c_bytes_free(r.id);
  return 0;
}

/* The status of reading the id in a read transaction of its own (0 found, -30798 not). */
static int32_t get_status(Zelto_t *zelto, uint8_t const *id, size_t len) {
  /* A fresh read transaction sees committed data only, which makes this the outside view that the
     tests compare with a held write transaction. */
  CReadTransactionResult_t rt = zelto_read_transaction(zelto);
  DocumentResult_t got;
  /* A failure to open the transaction comes back through the same return value, so it matches
     neither 0 nor -30798 in the callers' checks. */
  if (rt.status_code != 0) return rt.status_code;
  got = zelto_collection_get(zelto, "cars", id, len, rt.txn);
  if (got.document != NULL) zelto_document_free(got.document);
  zelto_read_transaction_free(rt.txn);
  return got.status_code;
}

/* ---- transactions */

struct SecondWriter {
  Zelto_t *zelto;
  /* Becomes 1 only after the write transaction has really opened. A failed open leaves it 0 and
     shows up in the check made after the join. */
  volatile int opened;
};

/* Thread body that asks for a write transaction while the main thread still holds one. The open
   call is expected to block until that holder commits. */
static void *second_writer(void *arg) {
  struct SecondWriter *w = arg;
  CWriteTransactionResult_t wt = zelto_write_transaction(w->zelto, "second");
  if (wt.status_code == 0) {
    w->opened = 1;
    /* Ends the transaction without writing, so the store is unchanged and the main thread can open
       its next write transaction. */
    zelto_write_transaction_rollback(w->zelto, wt.txn);
  }
  return NULL;
}

/* Leaves a (n 1, red), b (n 2, red) and c (n 3, blu) committed for the functions that follow. The
   id z is written twice but never committed, so later tests can use it as an id that does not
   exist. */
static void transactions(Zelto_t *zelto) {
  CWriteTransactionResult_t wt;
  DocumentResult_t got;
  pthread_t thread;
  struct SecondWriter writer = {zelto, 0};

  /* Writes in a held transaction are seen inside it, and outside only after commit. */
  wt = zelto_write_transaction(zelto, NULL);
  CHECK(wt.status_code == 0 && wt.txn != NULL);
  CHECK(insert(zelto, 'a', 1, "red", wt.txn) == 0);
  /* The reader returns at once with "not found" although a write transaction is open: readers
     neither wait for the writer nor see its pending insert. */
  CHECK(get_status(zelto, kIdA, sizeof kIdA) == -30798);
  /* The same id, read through the transaction that wrote it, is found before any commit. */
  got = zelto_collection_get_with_write_transaction(zelto, "cars", kIdA, sizeof kIdA, wt.txn);
  CHECK(got.status_code == 0 && got.document != NULL);
  if (got.document != NULL) zelto_document_free(got.document);

  /* Another writer waits until this one ends. */
  pthread_create(&thread, NULL, second_writer, &writer);
  {
    /* 300,000,000 ns is 0.3 s, time for the new thread to reach its open call. Without the pause,
       `opened` could be 0 merely because the thread had not run yet. */
    struct timespec pause = {0, 300000000L};
    nanosleep(&pause, NULL);
  }
  CHECK(writer.opened == 0);
  /* The commit has to come before the join: the second writer is waiting for this transaction to
     end, so joining first would never return. */
  CHECK(zelto_write_transaction_commit(zelto, wt.txn) == 0);
  pthread_join(thread, NULL);
  /* After the join the thread has finished, so this value is final. */
  CHECK(writer.opened == 1);
  CHECK(get_status(zelto, kIdA, sizeof kIdA) == 0);

  /* Rolled back: gone. */
  wt = zelto_write_transaction(zelto, "rolled-back");
  CHECK(wt.status_code == 0);
  CHECK(insert(zelto, 'z', 9, "tan", wt.txn) == 0);
  /* Commit, rollback and free are alternative ends for a write transaction; each handle here goes
     to just one of them. */
  CHECK(zelto_write_transaction_rollback(zelto, wt.txn) == 0);
  CHECK(get_status(zelto, kIdZ, sizeof kIdZ) == -30798);

  /* Freed without commit: discarded, and the write slot is free again at once. */
  wt = zelto_write_transaction(zelto, "freed");
  CHECK(wt.status_code == 0);
  CHECK(insert(zelto, 'z', 9, "tan", wt.txn) == 0);
  zelto_write_transaction_free(wt.txn);
  CHECK(get_status(zelto, kIdZ, sizeof kIdZ) == -30798);
  /* This insert needs the write slot for itself, so its return shows that freeing the handle gave
     the slot back. */
  CHECK(insert(zelto, 'b', 2, "red", NULL) == 0);
  CHECK(get_status(zelto, kIdB, sizeof kIdB) == 0);

  /* A read transaction keeps its view: a later commit is not seen through it. */
  {
    /* The read transaction must be opened before the insert of c, since its view is fixed from
       that point. The insert then completes while the reader is still open, so an open reader does
       not hold up a writer. */
    CReadTransactionResult_t rt = zelto_read_transaction(zelto);
    CHECK(rt.status_code == 0);
    CHECK(insert(zelto, 'c', 3, "blu", NULL) == 0);
    got = zelto_collection_get(zelto, "cars", kIdC, sizeof kIdC, rt.txn);
    /* "Not found" is an ordinary answer here: a status and a NULL document, with nothing to
       release. */
    CHECK(got.status_code == -30798 && got.document == NULL);
    CHECK(zelto_error_message() == NULL); /* "not found" leaves no message */
    zelto_read_transaction_free(rt.txn);
  }
}

/* ---- writes */

static void writes(Zelto_t *zelto) {
  static uint8_t const kArray[] = {0x81, 0x01};
  /* The map promises one pair and its key one character, but the bytes stop before that character. */
  static uint8_t const kTruncated[] = {0xA1, 0x61};
  /* A valid document that lacks "_id"; it is used both for generated ids and for the strategy
     check below. */
  static uint8_t const kNoId[] = {0xA1, 0x61, 'n', 0x05};
  /* {"_id": 1.5} */
  static uint8_t const kFloatId[] = {0xA1, 0x63, '_', 'i', 'd', 0xF9, 0x3E, 0x00};
  uint8_t doc[64];
  size_t len;
  DocIdResult_t r;
  CReadTransactionResult_t rt;
  DocumentResult_t got;
  slice_boxed_uint8_t cbor;

  /* The id comes back as the CBOR of its value. */
  len = car(doc, 'd', 4, "red");
  r = zelto_collection_insert_value(zelto, "cars", doc, len, WRITE_STRATEGY_MERGE, "my-hint", NULL);
  if (r.status_code != 0) {
    char_p_boxed_t m = zelto_error_message();
    fprintf(stderr, "insert of d: %d %s\n", (int)r.status_code, m != NULL ? m : "");
    if (m != NULL) zelto_c_string_free(m);
  }
  /* The id is returned as encoded CBOR, not as plain text, so it is decoded before the comparison
     and reads as a quoted string. */
  CHECK(r.status_code == 0 && cbor_reads_as(r.id.ptr, r.id.len, "\"d\""));
  if (r.status_code == 0) zelto_c_bytes_free(r.id);

  /* Without "_id" a fresh id each time. */
  {
    /* Both calls pass identical bytes, so any difference between the two ids comes from the
       library and not from the content. */
    DocIdResult_t r1 = zelto_collection_insert_value(zelto, "misc", kNoId, sizeof kNoId, 0, NULL, NULL);
    DocIdResult_t r2 = zelto_collection_insert_value(zelto, "misc", kNoId, sizeof kNoId, 0, NULL, NULL);
    CHECK(r1.status_code == 0 && r2.status_code == 0);
    if (r1.status_code == 0 && r2.status_code == 0) {
      /* memcmp runs only when the lengths are equal, so r1's length is valid for both buffers. */
      CHECK(r1.id.len != r2.id.len || memcmp(r1.id.ptr, r2.id.ptr, r1.id.len) != 0);
      zelto_c_bytes_free(r1.id);
      zelto_c_bytes_free(r2.id);
    }
  }

  /* Statuses of refused documents (nothing is written). */
  {
    /* Each row pairs an input with the status it must give and the start of its message. kNoId was
       accepted above with strategy 0, so its row, with strategy 4, is refused for the strategy
       alone. */
    struct {
      uint8_t const *bytes;
      size_t len;
      uint32_t strategy;
      int32_t status;
      char const *message;
    } cases[] = {
        {kArray, sizeof kArray, 0, 2, "Invalid document CBOR provided. Should be an object."},
        {kTruncated, sizeof kTruncated, 0, 1, ""},
        {kFloatId, sizeof kFloatId, 0, 3, "Unable to create document ID. Error: "},
        {kNoId, sizeof kNoId, 4, -1, "Invalid write strategy"},
        {NULL, 0, 0, 1, ""},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      r = zelto_collection_insert_value(zelto, "cars", cases[i].bytes, cases[i].len, cases[i].strategy, NULL, NULL);
      /* A refusal must also leave the id pointer NULL, which is why nothing is released in this
         loop. */
      if (r.status_code != cases[i].status || r.id.ptr != NULL) {
        fprintf(stderr, "insert case %zu: status %d, want %d\n", i, (int)r.status_code, (int)cases[i].status);
        failures++;
      }
      /* Runs on each pass, even after a wrong status, so that one row's message cannot be taken
         for the next row's. */
      CHECK(message_begins(cases[i].message));
    }
  }

  /* InsertIfAbsent leaves a live document alone and still answers its id. */
  len = car(doc, 'd', 22, "grn");
  /* The new version differs in both fields (n 22, "grn"), so the read below would reveal even a
     partial overwrite. */
  r = zelto_collection_insert_value(zelto, "cars", doc, len, WRITE_STRATEGY_INSERT_IF_ABSENT, NULL, NULL);
  CHECK(r.status_code == 0);
  if (r.status_code == 0) zelto_c_bytes_free(r.id);
  /* Opened after the insert, because an older read transaction could not show its effect. */
  rt = zelto_read_transaction(zelto);
  got = zelto_collection_get(zelto, "cars", kIdD, sizeof kIdD, rt.txn);
  CHECK(got.status_code == 0);
  if (got.document != NULL) {
    cbor = zelto_document_cbor(got.document);
    /* Still n 4 and "red" from the first insert. The expected text lists its keys alphabetically,
       although car() writes n before color. */
    CHECK(cbor_reads_as(cbor.ptr, cbor.len, "{\"_id\":\"d\",\"color\":\"red\",\"n\":4}"));
    zelto_c_bytes_free(cbor);
    /* Edit in memory, then write it back. */
    {
      static uint8_t const kBlack[] = {0x63, 'b', 'l', 'k'};
      CWriteTransactionResult_t wt;
      /* Changes the in-memory handle only. The store takes the new colour through the update in
         the write transaction and its commit. */
      CHECK(zelto_document_set_cbor(got.document, "color", kBlack, sizeof kBlack) == 0);
      wt = zelto_write_transaction(zelto, NULL);
      /* The document was read through `rt`, which is still open, yet it can be written back
         through a separate write transaction. */
      CHECK(zelto_collection_update(zelto, "cars", wt.txn, got.document) == 0);
      CHECK(zelto_write_transaction_commit(zelto, wt.txn) == 0);
    }
  }
  zelto_read_transaction_free(rt.txn);
  /* A second read transaction is needed: the first one's view dates from before the update and
     would still show "red". */
  rt = zelto_read_transaction(zelto);
  got = zelto_collection_get(zelto, "cars", kIdD, sizeof kIdD, rt.txn);
  CHECK(got.status_code == 0);
  if (got.document != NULL) {
    cbor = zelto_document_cbor(got.document);
    /* Only the edited field differs; n keeps its value through the write-back. */
    CHECK(cbor_reads_as(cbor.ptr, cbor.len, "{\"_id\":\"d\",\"color\":\"blk\",\"n\":4}"));
    zelto_c_bytes_free(cbor);
    zelto_document_free(got.document);
  }
  zelto_read_transaction_free(rt.txn);

  /* update_multiple with an empty list. */
  {
    CWriteTransactionResult_t wt = zelto_write_transaction(zelto, NULL);
    CDocument_t **none = malloc(sizeof(CDocument_t *));
    /* The list has room for one pointer but counts none, so that slot can stay unset. The update
       must succeed and leave its transaction fit to commit. */
    Vec_CDocument_ptr_t empty = {none, 0, 1};
    CHECK(zelto_collection_update_multiple(zelto, "cars", wt.txn, empty) == 0);
    CHECK(zelto_write_transaction_commit(zelto, wt.txn) == 0);
  }
}

/* ---- reads */

static void reads(Zelto_t *zelto) {
  /* Deliberately out of order and with b given twice, to pin down how the result is ordered and
     how repeats are treated. */
  slice_ref_uint8_t ids[3] = {{kIdB, sizeof kIdB}, {kIdA, sizeof kIdA}, {kIdB, sizeof kIdB}};
  slice_ref_uint8_t missing[1] = {{kIdZ, sizeof kIdZ}};
  CReadTransactionResult_t rt = zelto_read_transaction(zelto);
  CDocsAndIdsResult_t found;
  CollectionNamesResult_t names;
  size_t i;
  int has_cars = 0;

  found = zelto_collection_find_by_ids(zelto, "cars", ids, 3, rt.txn);
  /* Three requested ids, b, a, b, give two documents: the repeat is dropped, and the checks below
     find a before b. */
  CHECK(found.status_code == 0 && found.documents.len == 2 && found.ids.len == 2);
  if (found.status_code == 0) {
    for (i = 0; i < found.documents.len; i++) {
      slice_boxed_uint8_t id = zelto_document_id(found.documents.ptr[i]);
      /* documents and ids run in parallel: entry i of one belongs to entry i of the other. */
      CHECK(id.len == found.ids.ptr[i].len && memcmp(id.ptr, found.ids.ptr[i].ptr, id.len) == 0);
      zelto_c_bytes_free(id);
    }
    CHECK(found.ids.len == 2 && cbor_reads_as(found.ids.ptr[0].ptr, found.ids.ptr[0].len, "\"a\""));
    CHECK(found.ids.len == 2 && cbor_reads_as(found.ids.ptr[1].ptr, found.ids.ptr[1].len, "\"b\""));
    /* The entries go first and the two arrays after them, because the entry pointers are read out
       of those arrays. */
    for (i = 0; i < found.documents.len; i++) zelto_document_free(found.documents.ptr[i]);
    for (i = 0; i < found.ids.len; i++) zelto_c_bytes_free(found.ids.ptr[i]);
    zelto_sparse_vec_documents_free(found.documents);
    zelto_sparse_vec_ids_free(found.ids);
  }
  found = zelto_collection_find_by_ids(zelto, "cars", missing, 1, rt.txn);
  /* An unknown id is left out of the result without an error. The empty arrays are still released. */
  CHECK(found.status_code == 0 && found.documents.len == 0 && found.ids.len == 0);
  if (found.status_code == 0) {
    zelto_sparse_vec_documents_free(found.documents);
    zelto_sparse_vec_ids_free(found.ids);
  }

  /* More ids than max_keys_per_request (1024) fail before the store is read; 1024 proceed. */
  {
    /* The entries all hold the same id, which shows what the limit counts: 1025 entries are
       refused although they name one document, while 1024 pass and shrink to a single result. */
    slice_ref_uint8_t *many = malloc(1025 * sizeof *many);
    for (i = 0; i < 1025; i++) {
      many[i].ptr = kIdA;
      many[i].len = sizeof kIdA;
    }
    found = zelto_collection_find_by_ids(zelto, "cars", many, 1025, rt.txn);
    CHECK(found.status_code == -1 && found.documents.ptr == NULL);
    CHECK(message_begins("Exceeded maximum number of keys for by_ids methods: 1025/1024"));
    found = zelto_collection_find_by_ids(zelto, "cars", many, 1024, rt.txn);
    CHECK(found.status_code == 0 && found.documents.len == 1);
    if (found.status_code == 0) {
      zelto_document_free(found.documents.ptr[0]);
      zelto_c_bytes_free(found.ids.ptr[0]);
      zelto_sparse_vec_documents_free(found.documents);
      zelto_sparse_vec_ids_free(found.ids);
    }
    free(many);
  }
  zelto_read_transaction_free(rt.txn);

  names = zelto_get_collection_names(zelto);
  CHECK(names.status_code == 0);
  /* The status is tested in the loop condition, so a failed listing is never indexed and ends as
     has_cars == 0. */
  for (i = 0; names.status_code == 0 && i < names.names.len; i++) has_cars |= strcmp(names.names.ptr[i], "cars") == 0;
  CHECK(has_cars);
  /* One call releases the whole list; unlike the documents and ids above, the strings are not
     freed one by one. */
  if (names.status_code == 0) zelto_vec_char_ptr_free(names.names);

  CHECK(zelto_collection(zelto, "cars") == 0);
  CHECK(zelto_collection(zelto, "") == -1);
  drop_message();
}

/* ---- documents in memory */

static void documents(Zelto_t *zelto) {
  /* {"f": 3.0, "g": 3.5, "h": -1, "s": "x", "o": {"k": [1, 2]}} */
  static uint8_t const kValue[] = {0xA5, 0x61, 'f', 0xFB, 0x40, 0x08, 0, 0, 0, 0, 0, 0, 0x61, 'g', 0xFB, 0x40, 0x0C,
                                   0, 0, 0, 0, 0, 0, 0x61, 'h', 0x20, 0x61, 's', 0x61, 'x', 0x61, 'o', 0xA1, 0x61,
                                   'k', 0x82, 0x01, 0x02};
  /* {"a": 1, "b": 2} and {"b": 2, "a": 1} */
  static uint8_t const kAB[] = {0xA2, 0x61, 'a', 0x01, 0x61, 'b', 0x02};
  /* The same pairs as kAB in the opposite order, so a byte comparison would call them different. */
  static uint8_t const kBA[] = {0xA2, 0x61, 'b', 0x02, 0x61, 'a', 0x01};
  static uint8_t const kArray[] = {0x81, 0x01};
  static uint8_t const kWithId[] = {0xA1, 0x63, '_', 'i', 'd', 0x61, 'q'};
  static uint8_t const kNewField[] = {0xA1, 0x61, 'w', 0x07};
  static uint8_t const kOne[] = {0x01};
  uint8_t doc[64];
  /* Prepared here but not inserted until the handle edits further down. */
  size_t len = car(doc, 'e', 5, "red");
  DocIdResult_t r;
  CReadTransactionResult_t rt;
  DocumentResult_t got;
  CborPathResult_t v;
  BoolResult_t same;
  slice_boxed_uint8_t cbor;
  char_p_boxed_t text;
  size_t i;

  /* Path reads on plain CBOR: the table of forms. */
  {
    /* A row with NULL expects status 0 and no value: a type that does not fit and a path that
       leads nowhere are answers, not errors. For example, 3.0 read as an integer gives 3 but 3.5
       gives nothing, and -1 gives nothing as an unsigned integer. In the last row -1 comes back as
       -1.0. */
    struct {
      char const *path;
      uint32_t type;
      char const *want; /* NULL: no value */
    } cases[] = {
        {"f", PATH_TYPE_INT, "3"},    {"g", PATH_TYPE_INT, NULL},      {"h", PATH_TYPE_UINT, NULL},
        {"h", PATH_TYPE_INT, "-1"},   {"s", PATH_TYPE_NUMBER, NULL},   {"s", PATH_TYPE_STRING, "\"x\""},
        {"h", PATH_TYPE_STRING, NULL}, {"o.k[1]", PATH_TYPE_ANY, "2"}, {"o.k[5]", PATH_TYPE_ANY, NULL},
        {"absent", PATH_TYPE_ANY, NULL}, {"h", 99, "-1.0"},
    };
    for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      v = zelto_cbor_get_cbor_with_path_type(kValue, sizeof kValue, cases[i].path, cases[i].type);
      /* The order of the tests matters: a pointer that is NULL when a value is wanted, or the
         reverse, is caught by the second, so the decoder is never handed a NULL buffer. */
      if (v.status_code != 0 || (cases[i].want == NULL) != (v.cbor.ptr == NULL) ||
          (cases[i].want != NULL && !cbor_reads_as(v.cbor.ptr, v.cbor.len, cases[i].want))) {
        fprintf(stderr, "path case %zu (%s, %u): status %d\n", i, cases[i].path, (unsigned)cases[i].type,
                (int)v.status_code);
        failures++;
      }
      if (v.cbor.ptr != NULL) zelto_c_bytes_free(v.cbor);
    }
  }
  /* A length of 3 cuts the map right after its first key. This time the input itself cannot be
     decoded, so the status is 2 instead of "no value". */
  v = zelto_cbor_get_cbor_with_path_type(kValue, 3, "f", PATH_TYPE_ANY);
  CHECK(v.status_code == 2 && v.cbor.ptr == NULL);
  CHECK(message_begins("Error decoding data "));

  /* Key order does not count: the two maps are equal by content. */
  same = zeltoffi_check_doc_cbor_against_provided_cbor(kAB, sizeof kAB, kBA, sizeof kBA);
  CHECK(same.status_code == 0 && same.bool_value);
  /* Comparing a map with a plain integer is a valid question with the answer false. */
  same = zeltoffi_check_doc_cbor_against_provided_cbor(kAB, sizeof kAB, kOne, sizeof kOne);
  CHECK(same.status_code == 0 && !same.bool_value);
  /* The length of 2 ends inside the first key, so this is a decoding error. The flag is false here
     too, and only the status tells it from a real mismatch. */
  same = zeltoffi_check_doc_cbor_against_provided_cbor(kAB, sizeof kAB, kAB, 2);
  CHECK(same.status_code == 1 && !same.bool_value);

  /* Document ids as query text. */
  text = zelto_document_id_query_compatible(kIdA, sizeof kIdA, 1);
  CHECK(text != NULL && strcmp(text, "a") == 0);
  if (text != NULL) zelto_c_string_free(text);
  /* The last argument decides the form: 1 gave the bare text a, while 0 keeps the quotes, as in a
     string literal. */
  text = zelto_document_id_query_compatible(kIdA, sizeof kIdA, 0);
  CHECK(text != NULL && strcmp(text, "\"a\"") == 0);
  if (text != NULL) zelto_c_string_free(text);
  /* An id that is not allowed yields NULL, so there is no string to release. */
  CHECK(zelto_document_id_query_compatible(kIdFloat, sizeof kIdFloat, 1) == NULL);
  drop_message();

  /* Edits of a handle. */
  r = zelto_collection_insert_value(zelto, "cars", doc, len, WRITE_STRATEGY_MERGE, NULL, NULL);
  CHECK(r.status_code == 0);
  if (r.status_code == 0) zelto_c_bytes_free(r.id);
  rt = zelto_read_transaction(zelto);
  got = zelto_collection_get(zelto, "cars", (uint8_t const[]){0x61, 'e'}, 2, rt.txn);
  /* The read transaction ends before the document is used, so the handle does not depend on it for
     the reads and edits that follow. */
  zelto_read_transaction_free(rt.txn);
  CHECK(got.status_code == 0);
  /* Leaving early leaks nothing: the inserted id and the read transaction have already been
     released. */
  if (got.document == NULL) return;

  v = zelto_document_get_cbor_with_path_type(got.document, "_id", PATH_TYPE_ANY);
  CHECK(v.status_code == 0 && cbor_reads_as(v.cbor.ptr, v.cbor.len, "\"e\""));
  if (v.cbor.ptr != NULL) zelto_c_bytes_free(v.cbor);
  /* As with plain CBOR, an absent field gives status 0 and a NULL value, and so does the wrong
     type just below. */
  v = zelto_document_get_cbor_with_path_type(got.document, "nope", PATH_TYPE_ANY);
  CHECK(v.status_code == 0 && v.cbor.ptr == NULL);
  v = zelto_document_get_cbor_with_path_type(got.document, "n", PATH_TYPE_STRING);
  CHECK(v.status_code == 0 && v.cbor.ptr == NULL);
  /* A path into the id that does not parse: status 1 and the CRDT error's own text. */
  v = zelto_document_get_cbor_with_path_type(got.document, "_id.[", PATH_TYPE_ANY);
  CHECK(v.status_code == 1 && v.cbor.ptr == NULL);
  {
    char_p_boxed_t m = zelto_error_message();
    CHECK(m != NULL && strcmp(m, "invalid pointer") == 0);
    if (m != NULL) zelto_c_string_free(m);
  }

  /* The id of a document is fixed. The refusal has a status of its own, 2, while undecodable bytes
     give 1 further down. */
  CHECK(zelto_document_set_cbor(got.document, "_id", kOne, sizeof kOne) == 2);
  {
    char_p_boxed_t m = zelto_error_message();
    /* Looks for the sentence anywhere in the message, so text placed before it does not break the
       check. */
    CHECK(m != NULL && strstr(m, "Attempting to update the `_id` key is an error.") != NULL);
    if (m != NULL) zelto_c_string_free(m);
  }
  /* With a length of 1 the array announces an element that is not there, so the value cannot be
     decoded. */
  CHECK(zelto_document_set_cbor(got.document, "n", kArray, 1) == 1);
  drop_message();
  /* Takes n from 5 to 1, the value expected in the final comparison. */
  CHECK(zelto_document_set_cbor_with_timestamp(got.document, "n", kOne, sizeof kOne, 123456) == 0);
  /* An update has to be a map, so an array gives status 2. A map that carries "_id" is refused
     with 4, even though nothing else is in it. */
  CHECK(zelto_document_update(got.document, kArray, sizeof kArray) == 2);
  CHECK(zelto_document_update(got.document, kWithId, sizeof kWithId) == 4);
  drop_message();
  CHECK(zelto_document_update(got.document, kNewField, sizeof kNewField) == 0);
  /* "hits" does not exist yet, so counting starts from zero: 2.5 and then 1.0 give the 3.5
     expected below. */
  CHECK(zelto_document_increment_counter(got.document, "hits", 2.5) == 0);
  CHECK(zelto_document_increment_counter(got.document, "hits", 1.0) == 0);
  CHECK(zelto_document_remove(got.document, "color") == 0);
  CHECK(zelto_document_remove(got.document, "_id") == 1);
  drop_message();
  cbor = zelto_document_cbor(got.document);
  /* The sum of the accepted edits: color removed, n set, w added, hits counted. The refused ones
     left no trace. */
  CHECK(cbor_reads_as(cbor.ptr, cbor.len, "{\"_id\":\"e\",\"hits\":3.5,\"n\":1,\"w\":7}"));
  zelto_c_bytes_free(cbor);
  /* The handle is never written back, so the stored e keeps n 5 and "red". The queries that follow
     rely on n >= 10 to leave it out. */
  zelto_document_free(got.document);
}

/* ---- removal, eviction and query strings */

static size_t free_ids(CDocIdsResult_t r) {
  size_t i, n = r.ids.len;
  /* No real count equals (size_t)-1, so a failed call cannot pass for an expected number of ids.
     In that case nothing is released. */
  if (r.status_code != 0) return (size_t)-1;
  for (i = 0; i < n; i++) zelto_c_bytes_free(r.ids.ptr[i]);
  zelto_sparse_vec_ids_free(r.ids);
  return n;
}

/* Builds on the cars a to e left by the earlier functions. At its end a to d, l and n are gone,
   while f and g remain for the hash tests. */
static void removal_and_queries(Zelto_t *zelto) {
  /* {"c": "red"} */
  static uint8_t const kArgs[] = {0xA1, 0x61, 'c', 0x63, 'r', 'e', 'd'};
  static uint8_t const kNotMap[] = {0x81, 0x01};
  /* The results below show the direction codes at work: 2 sorts n downwards and 1 sorts upwards. */
  COrderByParam_t by_n_desc[1] = {{"n", 2}};
  COrderByParam_t by_color_then_n[2] = {{"color", 1}, {"n", 1}};
  CWriteTransactionResult_t wt;
  DocumentsResult_t q;
  BoolResult_t b;
  size_t i;
  /* Zeroed so that the letters always form a terminated string, even when fewer documents come
     back than expected. */
  char letters[8] = {0};

  /* Ten cars f..o, colours alternating, n = 10..19. */
  for (i = 0; i < 10; i++) CHECK(insert(zelto, (char)('f' + i), (uint8_t)(10 + i), i % 2 ? "red" : "blu", NULL) == 0);

  /* Order, offset, limit; arguments. */
  q = zelto_collection_exec_query_str(zelto, "cars", NULL, "color == $args.c && n >= 10", kArgs, sizeof kArgs,
                                      by_n_desc, 1, 2, 1);
  /* a, b and e are red as well, but their n values of 1, 2 and 5 fall below 10, so the second
     condition is needed to keep them out. */
  CHECK(q.status_code == 0 && q.documents.len == 2);
  for (i = 0; q.status_code == 0 && i < q.documents.len; i++) {
    slice_boxed_uint8_t idb = zelto_document_id(q.documents.ptr[i]);
    /* A one-letter id is two CBOR bytes, the text head and the letter. Any other length becomes
       '?' and fails the comparison below. */
    letters[i] = idb.len == 2 ? (char)idb.ptr[1] : '?';
    zelto_c_bytes_free(idb);
    zelto_document_free(q.documents.ptr[i]);
  }
  if (q.status_code == 0) zelto_sparse_vec_documents_free(q.documents);
  /* red: g(11) i(13) k(15) m(17) o(19); descending, skip 1, keep 2: m, k */
  CHECK(strcmp(letters, "mk") == 0);

  q = zelto_collection_exec_query_str(zelto, "cars", NULL, "n >= 10", NULL, 0, by_color_then_n, 2, -1, 0);
  CHECK(q.status_code == 0 && q.documents.len == 10);
  if (q.status_code == 0) {
    slice_boxed_uint8_t first = zelto_document_id(q.documents.ptr[0]);
    slice_boxed_uint8_t last = zelto_document_id(q.documents.ptr[9]);
    /* "blu" sorts before "red" and n decides within a colour, so the first is f (blu, 10) and the
       last is o (red, 19). */
    CHECK(cbor_reads_as(first.ptr, first.len, "\"f\"") && cbor_reads_as(last.ptr, last.len, "\"o\""));
    zelto_c_bytes_free(first);
    zelto_c_bytes_free(last);
    for (i = 0; i < q.documents.len; i++) zelto_document_free(q.documents.ptr[i]);
    zelto_sparse_vec_documents_free(q.documents);
  }
  q = zelto_collection_exec_query_str(zelto, "cars", NULL, "n >= 10", NULL, 0, NULL, 0, -1, 100);
  /* An offset of 100 lies past the ten matches, which gives an empty success and not an error. */
  CHECK(q.status_code == 0 && q.documents.len == 0);
  if (q.status_code == 0) zelto_sparse_vec_documents_free(q.documents);

  /* Refusals. */
  q = zelto_collection_exec_query_str(zelto, "cars", NULL, "n >= ", NULL, 0, NULL, 0, -1, 0);
  CHECK(q.status_code == 50331650 && q.documents.ptr == NULL);
  drop_message();
  /* The query text is valid; it is refused because its arguments are an array and not a map. */
  q = zelto_collection_exec_query_str(zelto, "cars", NULL, "n >= 1", kNotMap, sizeof kNotMap, NULL, 0, -1, 0);
  CHECK(q.status_code == 2 && q.documents.ptr == NULL);
  drop_message();
  q = zelto_collection_exec_query_str(zelto, "cars", NULL, "\xff\xfe", NULL, 0, NULL, 0, -1, 0);
  CHECK(q.status_code != 0 && q.documents.ptr == NULL);
  drop_message();

  /* Inside a write transaction: its own writes are seen by exec; removal by query takes the
   * first two of the sorted selection. */
  wt = zelto_write_transaction(zelto, NULL);
  CHECK(insert(zelto, 'p', 23, "red", wt.txn) == 0);
  /* The transaction is passed in place of NULL, so the query sees p, which is not committed yet. */
  q = zelto_collection_exec_query_str(zelto, "cars", wt.txn, "n == 23", NULL, 0, NULL, 0, -1, 0);
  CHECK(q.status_code == 0 && q.documents.len == 1);
  if (q.status_code == 0) {
    for (i = 0; i < q.documents.len; i++) zelto_document_free(q.documents.ptr[i]);
    zelto_sparse_vec_documents_free(q.documents);
  }
  /* c is blu too, but with n 3 it comes last in descending order. The limit of 2 takes n and l and
     leaves c for the removal by ids below. */
  CHECK(free_ids(zelto_collection_remove_query_str(zelto, "cars", wt.txn, "color == 'blu'", NULL, 0, by_n_desc, 1, 2,
                                                   0)) == 2);
  /* Matching nothing is a success with zero ids; free_ids would report a failure as another
     number. */
  CHECK(free_ids(zelto_collection_evict_query_str(zelto, "cars", wt.txn, "n == 999", NULL, 0, NULL, 0, -1, 0)) == 0);
  CHECK(zelto_write_transaction_commit(zelto, wt.txn) == 0);
  /* blu: f(10) h(12) j(14) l(16) n(18); the two largest are gone */
  CHECK(get_status(zelto, (uint8_t const[]){0x61, 'n'}, 2) == -30798);
  CHECK(get_status(zelto, (uint8_t const[]){0x61, 'l'}, 2) == -30798);
  CHECK(get_status(zelto, (uint8_t const[]){0x61, 'j'}, 2) == 0);

  /* By one id and by ids. */
  wt = zelto_write_transaction(zelto, NULL);
  b = zelto_collection_remove(zelto, "cars", wt.txn, kIdA, sizeof kIdA);
  CHECK(b.status_code == 0 && b.bool_value);
  /* The second removal finds nothing, because a transaction sees its own removals before the
     commit. */
  b = zelto_collection_remove(zelto, "cars", wt.txn, kIdA, sizeof kIdA);
  CHECK(b.status_code == 0 && !b.bool_value);
  /* z was never committed, so evicting it answers false with status 0. */
  b = zelto_collection_evict(zelto, "cars", wt.txn, kIdZ, sizeof kIdZ);
  CHECK(b.status_code == 0 && !b.bool_value);
  {
    slice_ref_uint8_t twice[2] = {{kIdB, sizeof kIdB}, {kIdB, sizeof kIdB}};
    /* b is listed twice but counted once, as in the lookup by ids. */
    CHECK(free_ids(zelto_collection_evict_by_ids(zelto, "cars", wt.txn, twice, 2)) == 1);
    /* A NULL list is accepted when its count is 0. */
    CHECK(free_ids(zelto_collection_remove_by_ids(zelto, "cars", wt.txn, NULL, 0)) == 0);
    twice[0].ptr = kIdC;
    twice[0].len = sizeof kIdC;
    twice[1].ptr = kIdD;
    twice[1].len = sizeof kIdD;
    CHECK(free_ids(zelto_collection_remove_by_ids(zelto, "cars", wt.txn, twice, 2)) == 2);
  }
  CHECK(zelto_write_transaction_commit(zelto, wt.txn) == 0);
  /* get_status reads from outside, so these checks have to follow the commit. A removed id and an
     evicted one look the same to it: not found. */
  CHECK(get_status(zelto, kIdA, sizeof kIdA) == -30798);
  CHECK(get_status(zelto, kIdB, sizeof kIdB) == -30798);
  CHECK(get_status(zelto, kIdC, sizeof kIdC) == -30798);
}


/* ---- document ids, hashes, encryption, timeseries */

/* The 16 hex digits xxhsum -H3 prints for the bytes. */
static int xxh3_hex_of(uint8_t const *bytes, size_t len, char out[17]) {
  char command[512];
  char hex[128];
  char line[256] = {0};
  char *eq;
  FILE *p;
  size_t i, n;
  /* Caps the input at 63 bytes, since 2 * 63 + 1 = 127 fits in 128. Each byte then takes four
     characters of the command, so 252 plus the fixed text stays far below 512. */
  if (2 * len + 1 > sizeof hex) return 0;
  to_hex(bytes, len, hex);
  /* printf with octal escapes: "\ooo" per byte */
  snprintf(command, sizeof command, "printf '");
  /* Always three octal digits, so a following byte that is itself a digit cannot be read as part
     of the escape; byte 10 becomes \012. Each pass appends at the current end of the string. */
  for (i = 0; i < len; i++) snprintf(command + strlen(command), sizeof command - strlen(command), "\\%03o", bytes[i]);
  snprintf(command + strlen(command), sizeof command - strlen(command), "' | xxhsum -H3");
  p = popen(command, "r");
  if (p == NULL) return 0;
  n = fread(line, 1, sizeof line - 1, p);
  line[n] = '\0';
  /* The shell reports the status of the last command in the pipe, so a missing or failing xxhsum
     ends here as 0. */
  if (pclose(p) != 0) return 0;
  eq = strstr(line, "= ");
  /* Needs the "= " separator and at least 16 characters after it; any other output is a failure,
     not a partial result. */
  if (eq == NULL || strlen(eq + 2) < 16) return 0;
  memcpy(out, eq + 2, 16);
  out[16] = '\0';
  return 1;
}

static int is_mnemonic(char const *m) {
  /* w-w-w--w-w-w: six non-empty lower-case words */
  int words = 0, in_word = 0;
  char const *dd = m != NULL ? strstr(m, "--") : NULL;
  /* A NULL argument leaves `dd` NULL and returns here, before the loop reads through `m`. */
  if (dd == NULL || strstr(dd + 2, "--") != NULL) return 0;
  for (; *m != '\0'; m++) {
    if (*m >= 'a' && *m <= 'z') {
      /* A word is counted when its first letter follows a dash or the start, so the empty gap
         inside "--" adds nothing: "ab-cd--ef" counts three and is refused. */
      if (!in_word) words++;
      in_word = 1;
    } else if (*m == '-') {
      in_word = 0;
    } else {
      return 0;
    }
  }
  return words == 6;
}

/* Tells whether a collection is listed at this moment. A listing that fails also answers 0. */
static int has_collection(Zelto_t *zelto, char const *name) {
  CollectionNamesResult_t names = zelto_get_collection_names(zelto);
  size_t i;
  int found = 0;
  if (names.status_code != 0) return 0;
  for (i = 0; i < names.names.len; i++) found |= strcmp(names.names.ptr[i], name) == 0;
  zelto_vec_char_ptr_free(names.names);
  return found;
}

/* Needs f and g still in "cars", as removal_and_queries() leaves them, with no write transaction
   open. */
static void ids_hashes_timeseries(Zelto_t *zelto) {
  static uint8_t const kShort[] = {0x61, 'x'};
  static uint8_t const kLong[] = {0x78, 0x01, 'x'}; /* the same text with a one-byte length */
  static uint8_t const kFloat[] = {0xF9, 0x3C, 0x00};
  static uint8_t const kTemp[] = {0xA1, 0x61, 't', 0x15};
  static uint8_t const kLabel[8] = {0, 0, 0, 0, 0, 0, 0, 42};
  uint8_t big[310];
  slice_boxed_uint8_t canonical;
  char want[17];
  char got[17];
  CReadTransactionResult_t rt;
  CWriteTransactionResult_t wt;
  HashResult_t h1, h2, empty;
  MnemonicResult_t m;
  CDocument_t const *two[2];
  CDocument_t const *swapped[2];
  DocumentResult_t ga, gb;
  size_t i;

  /* A NULL `canonical` with status 0 means the given bytes are already in canonical form and can
     be used as they are. A new buffer, which the caller releases, appears only when the form had
     to change, as with kLong next. */
  CHECK(zelto_validate_document_id(kShort, sizeof kShort, &canonical) == 0 && canonical.ptr == NULL);
  CHECK(zelto_validate_document_id(kLong, sizeof kLong, &canonical) == 0 && canonical.ptr != NULL);
  if (canonical.ptr != NULL) {
    CHECK(canonical.len == sizeof kShort && memcmp(canonical.ptr, kShort, sizeof kShort) == 0);
    zelto_c_bytes_free(canonical);
  }
  CHECK(zelto_validate_document_id(kFloat, sizeof kFloat, &canonical) == 1 && canonical.ptr == NULL);
  CHECK(message_begins("Invalid value in document ID. "));
  big[0] = 0x79;
  /* The two length bytes are big-endian: 0x012C = 1 * 256 + 44 = 300. */
  big[1] = 0x01;
  big[2] = 0x2C; /* a text of 300 bytes */
  for (i = 3; i < sizeof big; i++) big[i] = 'y';
  /* Three head bytes and 300 letters make 303. The array is longer, so only this argument marks
     the end of the id. */
  CHECK(zelto_validate_document_id(big, 303, &canonical) == 2);
  CHECK(message_begins("Serialized document ID is too large. Limit is "));
  CHECK(zelto_validate_document_id(kShort, sizeof kShort, NULL) == 1);
  drop_message();

  /* Document hashes: the empty list is XXH3-64 of nothing; the order matters. */
  empty = zelto_documents_hash(NULL, 0);
  /* Padded to 16 digits because the tool's digits are compared as text; without the padding a hash
     with leading zeros would not match. */
  snprintf(got, sizeof got, "%016llx", (unsigned long long)empty.hash);
  CHECK(empty.status_code == 0 && xxh3_hex_of(NULL, 0, want) && strcmp(got, want) == 0);
  rt = zelto_read_transaction(zelto);
  ga = zelto_collection_get(zelto, "cars", (uint8_t const[]){0x61, 'f'}, 2, rt.txn);
  gb = zelto_collection_get(zelto, "cars", (uint8_t const[]){0x61, 'g'}, 2, rt.txn);
  CHECK(ga.status_code == 0 && gb.status_code == 0);
  if (ga.document != NULL && gb.document != NULL) {
    /* The two lists hold the same handles in opposite order, so only the order can make the hashes
       differ. */
    two[0] = swapped[1] = ga.document;
    two[1] = swapped[0] = gb.document;
    h1 = zelto_documents_hash(two, 2);
    h2 = zelto_documents_hash(swapped, 2);
    CHECK(h1.status_code == 0 && h2.status_code == 0 && h1.hash != h2.hash && h1.hash != empty.hash);
    m = zelto_documents_hash_mnemonic(two, 2);
    CHECK(m.status_code == 0 && is_mnemonic(m.mnemonic));
    if (m.mnemonic != NULL) zelto_c_string_free(m.mnemonic);
    /* A NULL entry must be refused, not skipped. The lists only borrow the handles: g is still
       released through gb.document below. */
    two[1] = NULL;
    CHECK(zelto_documents_hash(two, 2).status_code != 0);
    drop_message();
    zelto_document_free(ga.document);
    zelto_document_free(gb.document);
  }
  zelto_read_transaction_free(rt.txn);

  /* Queries hash: pairs up to the shorter list. */
  {
    char_p_ref_t names3[3] = {"cars", "misc", "other"};
    char_p_ref_t queries2[2] = {"color == 'red'", "true"};
    char_p_ref_t bad[1] = {"color =="};
    /* Three names against two queries: "other" has no partner and is ignored, so the hash equals
       the one computed from two names. */
    HashResult_t a = zelto_queries_hash(zelto, names3, 3, queries2, 2);
    HashResult_t b = zelto_queries_hash(zelto, names3, 2, queries2, 2);
    FfiResult_uint64_t c = zeltoffi_try_queries_hash(zelto, names3, 2, queries2, 2);
    FfiResult_char_p_boxed_t mm = zeltoffi_try_queries_hash_mnemonic(zelto, names3, 2, queries2, 2);
    CHECK(a.status_code == 0 && b.status_code == 0 && a.hash == b.hash);
    /* The variant that returns an error object must agree with the one that returns a status: same
       input, same hash. */
    CHECK(c.error == NULL && c.value == a.hash);
    CHECK(mm.error == NULL && is_mnemonic(mm.value));
    if (mm.error == NULL) zelto_c_string_free(mm.value);
    a = zelto_queries_hash(zelto, names3, 1, bad, 1);
    /* The same status exec_query_str gives for a query that does not parse, with the hash set to
       0. */
    CHECK(a.status_code == 50331650 && a.hash == 0);
    drop_message();
    c = zeltoffi_try_queries_hash(zelto, names3, 1, bad, 1);
    CHECK(c.error != NULL && zeltoffi_error_code(c.error) == FFI_ERROR_CODE_ZQL_QUERY_COMPILATION);
    /* An error object belongs to the caller, and its code is read before it is released. */
    if (c.error != NULL) zeltoffi_error_free(c.error);
  }

  CHECK(!zelto_is_encrypted(zelto));

  /* Timeseries: inside a held transaction the series is invisible outside until commit. */
  wt = zelto_write_transaction(zelto, NULL);
  CHECK(zelto_insert_timeseries_event(zelto, kLabel, 5, "temps", kTemp, sizeof kTemp, wt.txn) == 0);
  /* Events named "temps" are kept in a collection called "$TS_temps", which appears in the listing
     once the transaction commits. */
  CHECK(!has_collection(zelto, "$TS_temps"));
  CHECK(zelto_write_transaction_commit(zelto, wt.txn) == 0);
  CHECK(has_collection(zelto, "$TS_temps"));
  CHECK(zelto_insert_timeseries_event(zelto, kLabel, 6, "temps", kTemp, sizeof kTemp, NULL) == 0);
  /* One more than the largest accepted value: 999,999,999 + 1. */
  CHECK(zelto_insert_timeseries_event(zelto, kLabel, 1000000000u, "temps", kTemp, sizeof kTemp, NULL) == -1);
  CHECK(message_begins("Nanoseconds must be at most 999999999"));
  CHECK(zelto_insert_timeseries_event(zelto, NULL, 1, "temps", kTemp, sizeof kTemp, NULL) == -1);
  drop_message();
  CHECK(zelto_insert_timeseries_event(zelto, kLabel, 1, "", kTemp, sizeof kTemp, NULL) == -202);
  drop_message();

  /* The constructor refuses a missing identity with status 1. */
  {
    /* Starts at a value the call should not produce, so a final 1 proves that the call wrote the
       status itself. */
    int32_t status = -5;
    CHECK(zelto_experimental_make_with_passphrase("/nonexistent", NULL, NULL, &status) == NULL && status == 1);
    drop_message();
  }
}

/* ---- host input that is not valid */

static void bad_input(Zelto_t *zelto) {
  /* The transaction is valid so that each lookup below has exactly one bad argument, and the
     refusal can be put down to it. */
  CReadTransactionResult_t rt = zelto_read_transaction(zelto);
  CWriteTransactionResult_t wt;
  DocumentResult_t got;
  FfiResult_CDocument_ptr_t tried;
  BoolResult_t b;

  CHECK(zelto_read_transaction(NULL).status_code == -1);
  drop_message();
  got = zelto_collection_get(NULL, "cars", kIdA, sizeof kIdA, rt.txn);
  /* a was removed earlier, so a lookup that got through would give -30798. The -1 shows that the
     call stopped at its arguments. */
  CHECK(got.status_code == -1 && got.document == NULL);
  drop_message();
  got = zelto_collection_get(zelto, NULL, kIdA, sizeof kIdA, rt.txn);
  CHECK(got.status_code == -1);
  drop_message();
  got = zelto_collection_get(zelto, "ca\xffrs", kIdA, sizeof kIdA, rt.txn);
  CHECK(got.status_code == -1);
  drop_message();
  got = zelto_collection_get(zelto, "cars", kIdA, sizeof kIdA, NULL);
  CHECK(got.status_code == -1);
  drop_message();
  got = zelto_collection_get(zelto, "cars", kIdFloat, sizeof kIdFloat, rt.txn);
  CHECK(got.status_code == -1);
  CHECK(message_begins("Invalid document ID"));
  /* A NULL id with a length of 5 is refused, unlike the NULL list with count 0 accepted earlier. */
  got = zelto_collection_get(zelto, "cars", NULL, 5, rt.txn);
  CHECK(got.status_code == -1);
  drop_message();
  /* In this variant a missing document is an error object with its own code, while the status
     variant reports it without any message. */
  tried = zeltoffi_try_collection_get(zelto, "cars", kIdZ, sizeof kIdZ, rt.txn);
  CHECK(tried.error != NULL && zeltoffi_error_code(tried.error) == FFI_ERROR_CODE_STORE_DOCUMENT_NOT_FOUND);
  if (tried.error != NULL) zeltoffi_error_free(tried.error);
  zelto_read_transaction_free(rt.txn);

  wt = zelto_write_transaction(zelto, NULL);
  b = zelto_collection_remove(zelto, "cars", NULL, kIdA, sizeof kIdA);
  CHECK(b.status_code == -1 && !b.bool_value);
  drop_message();
  CHECK(zelto_collection_update(zelto, "cars", wt.txn, NULL) == -1);
  drop_message();
  /* Committing NULL fails without touching `wt`, which the next commit still ends normally. It has
     to end here, because closed() opens a write transaction of its own. */
  CHECK(zelto_write_transaction_commit(zelto, NULL) == -1);
  drop_message();
  CHECK(zelto_write_transaction_commit(zelto, wt.txn) == 0);

  CHECK(zelto_document_set_cbor(NULL, "a", kIdA, sizeof kIdA) == 2);
  drop_message();
  /* The status for a NULL document depends on the function: 1 here, 2 for the setter above. */
  CHECK(zelto_document_get_cbor_with_path_type(NULL, "a", 0).status_code == 1);
  drop_message();
  /* The release functions take NULL and do nothing the test can observe; simply returning is the
     result. The last one is also given a count of 3 without an array. */
  zelto_document_free(NULL);
  zelto_read_transaction_free(NULL);
  zelto_write_transaction_free(NULL);
  zelto_free_indices(NULL, 3);
}

/* Must run last, since the shutdown ends the instance for every other test. A write transaction is
   opened first, to show that shutting down does not wait for it. */
static void closed(Zelto_t *zelto) {
  CWriteTransactionResult_t wt = zelto_write_transaction(zelto, NULL);
  CReadTransactionResult_t rt;
  DocumentsResult_t q;
  CHECK(wt.status_code == 0);
  zelto_shutdown(zelto);
  rt = zelto_read_transaction(zelto);
  CHECK(rt.status_code == -1 && rt.txn == NULL);
  CHECK(message_begins("Attempted to start a read transaction after the Zelto instance was closed"));
  CHECK(zelto_collection(zelto, "cars") == -1);
  CHECK(message_begins("Attempted to get a collection after the Zelto instance was closed"));
  q = zelto_collection_exec_query_str(zelto, "cars", NULL, "true", NULL, 0, NULL, 0, -1, 0);
  /* The query reports the closed instance with a status of its own, while the calls above give -1. */
  CHECK(q.status_code == 2989 && q.documents.ptr == NULL);
  drop_message();
  /* The handle outlives the shutdown and still has to be ended. Its status is ignored; what counts
     is that the call returns. */
  if (wt.status_code == 0) {
    (void)zelto_write_transaction_rollback(zelto, wt.txn);
    drop_message();
  }
}

/* The functions share one store and run in a fixed order: each one relies on the cars its
   predecessors left, so moving or dropping a call changes what later checks find. */
int main(void) {
  TempRoot root;
  Zelto_t *zelto;
  /* Without a directory there is nothing to clean up, so the program ends at once with a failure. */
  if (!temp_root_make(&root, "c_legacy")) return 1;
  zelto = open_default_instance(root.path);
  if (zelto != NULL) {
    transactions(zelto);
    writes(zelto);
    reads(zelto);
    documents(zelto);
    removal_and_queries(zelto);
    ids_hashes_timeseries(zelto);
    bad_input(zelto);
    closed(zelto);
    /* The shutdown in closed() does not release the handle, so it is freed here, before the
       directory beneath the store is removed. */
    zelto_free(zelto);
  }
  temp_root_remove(&root);
  return checks_exit_status();
}
