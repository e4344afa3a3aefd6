# Functions the vzeroupper scan must pass or fail, assembled at test time. The faulty ones are
# named dirty_*; every other one is clean.
	.text

	.globl	clean_return
clean_return:
	vpaddd	%ymm0, %ymm1, %ymm2
	vzeroupper
	ret

	.globl	clean_without_ymm
clean_without_ymm:
	paddd	%xmm0, %xmm1
	ret

# The early way out runs before any ymm register is used; the late one after vzeroupper.
	.globl	clean_branches
clean_branches:
	test	%edi, %edi
	je	1f
	vpaddd	%ymm0, %ymm1, %ymm2
	vzeroupper
	jmp	2f
1:
	ret
2:
	paddd	%xmm0, %xmm1
	ret

	.globl	dirty_return
dirty_return:
	vpaddd	%ymm0, %ymm1, %ymm2
	ret

# The upper halves are cleared on one path only: the other reaches the same return.
	.globl	dirty_one_path
dirty_one_path:
	vpaddd	%ymm0, %ymm1, %ymm2
	test	%edi, %edi
	je	1f
	vzeroupper
1:
	ret

# A tail call into SSE code and a call of it, both with the upper halves dirty.
	.globl	dirty_tail_call
dirty_tail_call:
	vmovdqu	(%rdi), %ymm0
	jmp	clean_without_ymm

	.globl	dirty_call
dirty_call:
	vmovdqu	(%rdi), %ymm0
	call	clean_without_ymm
	vzeroupper
	ret

# A call of 256-bit code is no fault.
	.globl	clean_call_of_avx
clean_call_of_avx:
	vmovdqu	(%rdi), %ymm0
	call	clean_return
	vzeroupper
	ret
