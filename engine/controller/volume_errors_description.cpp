#include "engine/controller/volume_errors_description.h"

#include "libfsutils/fsu_error.h"

// The volume libraries' one ring: HFS+ entries and those of the other
// libraries the job used, as the ring describes them.
QString volume_errors_description() {
    return QString::fromStdString(fsu_error_describe(4));
}
