// A test driver for SetJump and LongJump written in assembly, so that the test owns every
// register the Microsoft x64 convention makes callee-saved: they are loaded with known values
// before SetJump, all clobbered before LongJump, and written out as the second return finds them.
//
// UINTN JumpRoundTrip(JUMP_BUFFER* Buffer, UINTN Value, const CALLEE_SAVED* In, CALLEE_SAVED* Out)
// (System V convention). CALLEE_SAVED: RBX, RBP, RDI, RSI, R12-R15 (8 bytes each), XMM6-XMM15
// (16 bytes each). Returns what the second SetJump return gave.

  .text
  .globl JumpRoundTrip
  .type JumpRoundTrip, @function
  .p2align 4
JumpRoundTrip:
  pushq   %rbp
  movq    %rsp, %rbp
  pushq   %rbx
  pushq   %r12
  pushq   %r13
  pushq   %r14
  pushq   %r15
  subq    $72, %rsp                 // home space for the callees, four slots; RSP 16-aligned
  movq    %rdi, 32(%rsp)            // Buffer
  movq    %rsi, 40(%rsp)            // Value
  movq    %rcx, 48(%rsp)            // Out

  movq    0(%rdx), %rbx
  movq    8(%rdx), %rbp
  movq    24(%rdx), %rsi
  movq    32(%rdx), %r12
  movq    40(%rdx), %r13
  movq    48(%rdx), %r14
  movq    56(%rdx), %r15
  movdqu  64(%rdx), %xmm6
  movdqu  80(%rdx), %xmm7
  movdqu  96(%rdx), %xmm8
  movdqu  112(%rdx), %xmm9
  movdqu  128(%rdx), %xmm10
  movdqu  144(%rdx), %xmm11
  movdqu  160(%rdx), %xmm12
  movdqu  176(%rdx), %xmm13
  movdqu  192(%rdx), %xmm14
  movdqu  208(%rdx), %xmm15
  movq    16(%rdx), %rdi
  movq    32(%rsp), %rcx
  call    SetJump
  testq   %rax, %rax
  jnz     1f

  // First return: destroy every saved register, then jump back.
  xorl    %ebx, %ebx
  xorl    %ebp, %ebp
  xorl    %edi, %edi
  xorl    %esi, %esi
  xorl    %r12d, %r12d
  xorl    %r13d, %r13d
  xorl    %r14d, %r14d
  xorl    %r15d, %r15d
  pxor    %xmm6, %xmm6
  pxor    %xmm7, %xmm7
  pxor    %xmm8, %xmm8
  pxor    %xmm9, %xmm9
  pxor    %xmm10, %xmm10
  pxor    %xmm11, %xmm11
  pxor    %xmm12, %xmm12
  pxor    %xmm13, %xmm13
  pxor    %xmm14, %xmm14
  pxor    %xmm15, %xmm15
  movq    32(%rsp), %rcx
  movq    40(%rsp), %rdx
  call    LongJump
  ud2

1:
  // Second return: RSP must be as before the call, or the slot below is not Out.
  movq    48(%rsp), %r11
  movq    %rbx, 0(%r11)
  movq    %rbp, 8(%r11)
  movq    %rdi, 16(%r11)
  movq    %rsi, 24(%r11)
  movq    %r12, 32(%r11)
  movq    %r13, 40(%r11)
  movq    %r14, 48(%r11)
  movq    %r15, 56(%r11)
  movdqu  %xmm6, 64(%r11)
  movdqu  %xmm7, 80(%r11)
  movdqu  %xmm8, 96(%r11)
  movdqu  %xmm9, 112(%r11)
  movdqu  %xmm10, 128(%r11)
  movdqu  %xmm11, 144(%r11)
  movdqu  %xmm12, 160(%r11)
  movdqu  %xmm13, 176(%r11)
  movdqu  %xmm14, 192(%r11)
  movdqu  %xmm15, 208(%r11)

  addq    $72, %rsp
  popq    %r15
  popq    %r14
  popq    %r13
  popq    %r12
  popq    %rbx
  popq    %rbp
  ret
  .size JumpRoundTrip, . - JumpRoundTrip

  .section .note.GNU-stack, "", @progbits
