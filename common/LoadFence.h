// The speculation barrier that follows every bound check whose outcome guards a memory access with
// an index or length from outside SMRAM (communication buffers, the DXE side's mailbox data). Until
// the check's branch has resolved, no load after the barrier runs, so a mispredicted check cannot
// read with an out-of-range index even speculatively.
#pragma once

// lfence, then a 7-byte NOP (nopl disp32(%rax)) whose displacement holds Tag, four characters that
// name the site: each barrier can be found, by its site, in the built image's code.
#define LOAD_FENCE(Tag)                                                                            \
  do {                                                                                             \
    static_assert(sizeof(Tag) == 5, "a barrier's tag is four characters");                         \
    __asm__ __volatile__("lfence\n\t.byte 0x0F, 0x1F, 0x80\n\t.ascii \"" Tag "\"" : : : "memory"); \
  } while (0)
