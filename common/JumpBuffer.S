// SetJump and LongJump for the image entry frame. Both use the Microsoft x64 convention in every
// build (the buffer arrives in RCX, the value in RDX) and save the registers that convention makes
// callee-saved: RBX, RBP, RDI, RSI, RSP, R12-R15 and XMM6-XMM15. Layout: see JumpBuffer.h.

  .text

  .globl SetJump
#ifdef __ELF__
  .type SetJump, @function
#endif
  .p2align 4
SetJump:
  movq    %rbx, 0(%rcx)
  leaq    8(%rsp), %rax             // the caller's RSP once this call has returned
  movq    %rax, 8(%rcx)
  movq    %rbp, 16(%rcx)
  movq    %rdi, 24(%rcx)
  movq    %rsi, 32(%rcx)
  movq    %r12, 40(%rcx)
  movq    %r13, 48(%rcx)
  movq    %r14, 56(%rcx)
  movq    %r15, 64(%rcx)
  movq    (%rsp), %rax              // return address
  movq    %rax, 72(%rcx)
  movdqu  %xmm6, 80(%rcx)
  movdqu  %xmm7, 96(%rcx)
  movdqu  %xmm8, 112(%rcx)
  movdqu  %xmm9, 128(%rcx)
  movdqu  %xmm10, 144(%rcx)
  movdqu  %xmm11, 160(%rcx)
  movdqu  %xmm12, 176(%rcx)
  movdqu  %xmm13, 192(%rcx)
  movdqu  %xmm14, 208(%rcx)
  movdqu  %xmm15, 224(%rcx)
  xorl    %eax, %eax
  ret
#ifdef __ELF__
  .size SetJump, . - SetJump
#endif

  .globl LongJump
#ifdef __ELF__
  .type LongJump, @function
#endif
  .p2align 4
LongJump:
  movq    0(%rcx), %rbx
  movq    16(%rcx), %rbp
  movq    24(%rcx), %rdi
  movq    32(%rcx), %rsi
  movq    40(%rcx), %r12
  movq    48(%rcx), %r13
  movq    56(%rcx), %r14
  movq    64(%rcx), %r15
  movdqu  80(%rcx), %xmm6
  movdqu  96(%rcx), %xmm7
  movdqu  112(%rcx), %xmm8
  movdqu  128(%rcx), %xmm9
  movdqu  144(%rcx), %xmm10
  movdqu  160(%rcx), %xmm11
  movdqu  176(%rcx), %xmm12
  movdqu  192(%rcx), %xmm13
  movdqu  208(%rcx), %xmm14
  movdqu  224(%rcx), %xmm15
  movq    %rdx, %rax
  testq   %rax, %rax                // SetJump must not seem to return 0 a second time
  jnz     1f
  incq    %rax
1:
  movq    8(%rcx), %rsp
  jmpq    *72(%rcx)
#ifdef __ELF__
  .size LongJump, . - LongJump
  .section .note.GNU-stack, "", @progbits
#endif
