# The boot program a new PC map carries in the first 440 bytes of sector 0.
#
# The BIOS loads sector 0 at 0000:7C00 and jumps to it with the boot drive in
# DL. The program moves itself to 0000:0600 to free 7C00 for the partition's
# own first sector, finds the one active entry of the table, loads that
# partition's first sector at 7C00 (by LBA when the BIOS offers the
# extended read, by the entry's CHS address otherwise), checks its 0x55 0xAA
# signature and jumps to it with DL the drive and DS:SI the entry, as boot
# sectors expect. Failures print one line and stop.
    .code16
    .text
    .set BASE, 0x0600
    .set LOAD, 0x7C00
    .set TABLE, BASE + 446
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $LOAD, %sp
    sti
    cld
    mov $LOAD, %si
    mov $BASE, %di
    mov $256, %cx
    rep movsw
    ljmp $0, $(BASE + (moved - _start))

moved:
    mov %dl, BASE + (drive - _start)
    # Exactly one entry may be active; any status but 0x00 and 0x80 is bad.
    mov $TABLE, %bx
    xor %bp, %bp
    mov $4, %cx
scan:
    mov (%bx), %al
    test %al, %al
    jz next
    cmp $0x80, %al
    jne invalid
    test %bp, %bp
    jnz invalid
    mov %bx, %bp
next:
    add $16, %bx
    loop scan
    test %bp, %bp
    jz invalid

    # Extended read when the BIOS has it.
    mov $0x41, %ah
    mov $0x55AA, %bx
    mov BASE + (drive - _start), %dl
    int $0x13
    jc by_chs
    cmp $0xAA55, %bx
    jne by_chs
    test $1, %cl
    jz by_chs
    # Disk address packet: size 16, one block to 0000:7C00, 64-bit LBA.
    pushw $0
    pushw $0
    pushw 10(%bp)
    pushw 8(%bp)
    pushw $0
    pushw $LOAD
    pushw $1
    pushw $0x0010
    mov %sp, %si
    mov $0x42, %ah
    mov BASE + (drive - _start), %dl
    int $0x13
    lea 16(%si), %sp
    jc load_error
    jmp loaded

by_chs:
    mov 1(%bp), %dh
    mov 2(%bp), %cx
    mov $0x0201, %ax
    mov $LOAD, %bx
    mov BASE + (drive - _start), %dl
    int $0x13
    jc load_error

loaded:
    cmpw $0xAA55, LOAD + 510
    jne missing
    mov %bp, %si
    mov BASE + (drive - _start), %dl
    ljmp $0, $LOAD

invalid:
    mov $(BASE + (msg_invalid - _start)), %si
    jmp print
load_error:
    mov $(BASE + (msg_load - _start)), %si
    jmp print
missing:
    mov $(BASE + (msg_missing - _start)), %si
print:
    lodsb
    test %al, %al
    jz stop
    mov $0x0E, %ah
    mov $0x0007, %bx
    int $0x10
    jmp print
stop:
    hlt
    jmp stop

msg_invalid:
    .asciz "Invalid partition table"
msg_load:
    .asciz "Error loading operating system"
msg_missing:
    .asciz "Missing operating system"
drive:
    .byte 0
    .fill 440 - (. - _start), 1, 0
