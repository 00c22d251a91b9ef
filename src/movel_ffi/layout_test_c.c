/* Compiled as C: the layouts a C host sees, for layout_test.cc to compare. */
#include <stddef.h>

#include "zelto.h"

ZELTO_DECLARE_BOX_DYN_FN_MUT1(LayoutCallback, void, int);
ZELTO_DECLARE_ARC_DYN_FN1(LayoutArc, int, int);

/* The order must match `expected` in layout_test.cc, which compares these 16 values position by
   position, from the size of `Bytes_t` (40) to the offset of `retain` (24). */
size_t zelto_layout_c_values[] = {
    sizeof(Bytes_t),
    offsetof(Bytes_t, start),
    offsetof(Bytes_t, len),
    offsetof(Bytes_t, owner),
    offsetof(Bytes_t, owner_info),
    offsetof(Bytes_t, vtable),
    sizeof(BytesTable_t),
    sizeof(slice_boxed_uint8_t),
    offsetof(slice_boxed_uint8_t, len),
    sizeof(Vec_char_ptr_t),
    offsetof(Vec_char_ptr_t, cap),
    sizeof(LayoutCallback_t),
    offsetof(LayoutCallback_t, free),
    sizeof(LayoutArc_t),
    offsetof(LayoutArc_t, release),
    offsetof(LayoutArc_t, retain),
};
/* Taken from the array, so an entry added on one side only makes the lengths differ. */
size_t zelto_layout_c_count = sizeof(zelto_layout_c_values) / sizeof(zelto_layout_c_values[0]);
