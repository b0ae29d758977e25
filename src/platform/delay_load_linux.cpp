#include "platform/delay_load.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#if defined(__x86_64__)

extern "C" void* vq_delay_load_resolve(std::size_t index) noexcept {
  const VqDelayLoadSymbol& s = vq_delay_load_table[index];
  void* library = ::dlopen(s.library, RTLD_LAZY | RTLD_LOCAL);
  void* fn = library ? ::dlsym(library, s.name) : nullptr;
  if (!fn) {
    const char* e = ::dlerror();
    std::string line = std::string("[platform] ") + (e ? e : s.library) + " (needed for " + s.name + ")\n";
    ssize_t rc = ::write(2, line.data(), line.size());
    (void)rc;
    std::_Exit(127);
  }
  __atomic_store_n(&vq_delay_load_slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}

// The first call of every stub arrives here with the stub's index pushed
// above its caller's return address. The argument registers (integer and
// vector, and %al for variadic calls) are kept across the resolution, then
// the call goes on into the library as if it had been made there directly.
asm(R"(
	.text
	.globl vq_delay_load_trampoline
	.hidden vq_delay_load_trampoline
	.type vq_delay_load_trampoline, @function
vq_delay_load_trampoline:
	.cfi_startproc
	.cfi_adjust_cfa_offset 8
	pushq %rdi
	.cfi_adjust_cfa_offset 8
	pushq %rsi
	.cfi_adjust_cfa_offset 8
	pushq %rdx
	.cfi_adjust_cfa_offset 8
	pushq %rcx
	.cfi_adjust_cfa_offset 8
	pushq %r8
	.cfi_adjust_cfa_offset 8
	pushq %r9
	.cfi_adjust_cfa_offset 8
	pushq %rax
	.cfi_adjust_cfa_offset 8
	subq $136, %rsp
	.cfi_adjust_cfa_offset 136
	movdqu %xmm0, 0(%rsp)
	movdqu %xmm1, 16(%rsp)
	movdqu %xmm2, 32(%rsp)
	movdqu %xmm3, 48(%rsp)
	movdqu %xmm4, 64(%rsp)
	movdqu %xmm5, 80(%rsp)
	movdqu %xmm6, 96(%rsp)
	movdqu %xmm7, 112(%rsp)
	movq 192(%rsp), %rdi
	call vq_delay_load_resolve
	movq %rax, %r11
	movdqu 0(%rsp), %xmm0
	movdqu 16(%rsp), %xmm1
	movdqu 32(%rsp), %xmm2
	movdqu 48(%rsp), %xmm3
	movdqu 64(%rsp), %xmm4
	movdqu 80(%rsp), %xmm5
	movdqu 96(%rsp), %xmm6
	movdqu 112(%rsp), %xmm7
	addq $136, %rsp
	.cfi_adjust_cfa_offset -136
	popq %rax
	.cfi_adjust_cfa_offset -8
	popq %r9
	.cfi_adjust_cfa_offset -8
	popq %r8
	.cfi_adjust_cfa_offset -8
	popq %rcx
	.cfi_adjust_cfa_offset -8
	popq %rdx
	.cfi_adjust_cfa_offset -8
	popq %rsi
	.cfi_adjust_cfa_offset -8
	popq %rdi
	.cfi_adjust_cfa_offset -8
	addq $8, %rsp
	.cfi_adjust_cfa_offset -8
	jmp *%r11
	.cfi_endproc
	.size vq_delay_load_trampoline, .-vq_delay_load_trampoline
)");

#endif
