// What every reader of one extent of the map sees: an entry object, an
// iterator standing on an entry, or a test's own extent.
#pragma once

#include <cstdint>

class QVExtentMapAccessor {
  public:
    virtual ~QVExtentMapAccessor() = default;

    virtual uint32_t startBlock() const = 0;
    virtual uint32_t blockCount() const = 0;
    // Catalog node identifier of the owner; 0 for the volume headers.
    virtual uint32_t fileID() const = 0;
    // Position of the extent's first block within its fork.
    virtual uint32_t fileBlock() const = 0;
    // 0 data fork, 1 resource fork, 2 extended attribute stored in extents.
    virtual int fork() const = 0;
    // The attribute's UTF-8 name for fork 2, else null.
    virtual const char *attributeName() const = 0;
    // Class number given by the classification; 0 for none.
    virtual uint16_t category() const = 0;
    // Class number shown in the views: its own when set, else `category`.
    virtual uint16_t displayCategory() const = 0;
    virtual bool isOddIndex() const = 0;
};
