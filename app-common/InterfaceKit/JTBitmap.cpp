/*
 * Destroys the held tree bitmap together with its holder, unless null.
 */
#include "InterfaceKit/JTBitmap.h"

#include "libfsutils/tree_bitmap.h"

JTBitmap::~JTBitmap() {
    if (bitmap_) tb_destroy(bitmap_);
}
