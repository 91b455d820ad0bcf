/* The few types and library calls the register core needs, taken from the kernel when it is built
 * into the module and from the C library when it is built for the host tests. Nothing else in the
 * core knows which of the two it is compiled for. */
#ifndef RB_ENV_H
#define RB_ENV_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/stdarg.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
/* Handlers of FPGA interrupt bits have the kernel's interrupt-handler shape. */
typedef irq_handler_t rb_irq_fn;
#else
#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
typedef int (*rb_irq_fn)(int irq, void *user);
#endif

/* printk's %llu wants unsigned long long on every architecture; uint64_t is not that everywhere. */
typedef unsigned long long rb_u64;

#define RB_PRINTF(a, b) __attribute__((format(printf, a, b)))

#endif
