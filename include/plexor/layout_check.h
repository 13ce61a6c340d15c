/* Compile-time checks of the boundary records' layout, usable from C and C++. */
#ifndef PLEXOR_LAYOUT_CHECK_H
#define PLEXOR_LAYOUT_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
#define PLEXOR_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define PLEXOR_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define PLEXOR_CHECK_OFFSET(type, field, offset) \
    PLEXOR_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")
#define PLEXOR_CHECK_SIZE(type, size) PLEXOR_STATIC_ASSERT(sizeof(type) == (size), "sizeof " #type)

#endif /* PLEXOR_LAYOUT_CHECK_H */
