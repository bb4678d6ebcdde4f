// Owns one tree bitmap (the disk controller keeps the free blocks of the open
// volume in one) and frees it when the holder goes away. The holder does not
// lock: the tree bitmap has a lock of its own.
#pragma once

struct tree_bitmap;

class JTBitmap {
  public:
    // Takes ownership; null is allowed.
    explicit JTBitmap(tree_bitmap *bitmap) : bitmap_(bitmap) {}
    ~JTBitmap();
    JTBitmap(const JTBitmap &) = delete;
    JTBitmap &operator=(const JTBitmap &) = delete;

    // Still owned by the holder.
    tree_bitmap *bitmap() const { return bitmap_; }

  private:
    tree_bitmap *bitmap_;
};
