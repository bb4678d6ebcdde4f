#!/usr/bin/env bash
# Checks the layering rules: the procedural libraries build without Qt, and no
# code outside a library includes that library's private headers (a library
# with an include/ folder exports only what lies there). Exits non-zero with
# the offending lines.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
report() {
    echo "layout: $1" >&2
    status=1
}

# Folders of the procedural layer: C-style libraries the helper tool links.
PROCEDURAL=(libfsutils libhfs libntfs libfat platform helper app-common/JTApp/utils tools/fsck_hfs)
for dir in "${PROCEDURAL[@]}"; do
    [[ -d $dir ]] || continue
    while IFS= read -r hit; do
        report "Qt in the procedural layer: $hit"
    done < <(git grep -nE '#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/)' -- "$dir" || true)
    while IFS= read -r hit; do
        report "Qt linked by a procedural target: $hit"
    done < <(git grep -nE 'Qt[56]?::|find_package\(Qt' -- "$dir/*CMakeLists.txt" "$dir/**/CMakeLists.txt" || true)
done

# The helper's command server shares its folder with the object-layer client.
HELPER_SERVER=(app-common/JTApp/helper/helper.h app-common/JTApp/helper/helper.cpp
    app-common/JTApp/helper/fd-access.h app-common/JTApp/helper/fd-access.cpp
    app-common/JTApp/helper/fuzz/helper_request_fuzz.cpp)
while IFS= read -r hit; do
    report "Qt in the helper's server: $hit"
done < <(git grep -nE '#[[:space:]]*include[[:space:]]*[<"](Q[A-Za-z]+|Qt[A-Za-z]*/|JTApp/helper/JT|JTApp/JT)' -- "${HELPER_SERVER[@]}" || true)
while IFS= read -r hit; do
    report "Qt linked by the helper's server: $hit"
done < <(git grep -nE 'Qt[56]?::|find_package\(Qt' -- app-common/JTApp/helper/CMakeLists.txt || true)

# Libraries that seal their interface in LIB/include/LIB/ (and their testing
# library's in LIB/testing/include/LIB/testing/).
for lib in libfsutils libhfs libntfs libfat libpart; do
    [[ -d $lib/include/$lib ]] || continue
    while IFS= read -r hit; do
        file=${hit%%:*}
        header=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/' <<<"${hit#*:*:}")
        [[ -f $lib/include/$header || -f $lib/testing/include/$header ]] || report "private header of $lib included from outside it: $hit"
    done < <(git grep -nE "#[[:space:]]*include[[:space:]]*[\"<]$lib/" -- ":!$lib" || true)
done

# The volume and partition libraries report through their error ring and log
# hook (libpart through JTLog), never straight to standard error or output:
# the hook's default drops the line; only tools, tests and fuzz targets print.
while IFS= read -r hit; do
    report "standard error or output written by library code: $hit"
done < <(git grep -nE '(std::)?(v?fprintf|fputs|fputc)\([^;]*\b(stderr|stdout)\b|std::(cerr|cout|clog)\b|\bperror\(|(^|[^[:alnum:]_])(std::)?(v?printf|puts|putchar)\(' -- \
    'libfsutils/*.cpp' 'libhfs/*.cpp' 'libntfs/*.cpp' 'libfat/*.cpp' 'libpart/*.cpp' \
    'libfsutils/*.h' 'libhfs/*.h' 'libntfs/*.h' 'libfat/*.h' 'libpart/*.h' \
    ':!*/tests/*' ':!*/testing/*' ':!*/fuzz/*' ':!*/tools/*' ':!libfat/codepages/*' || true)

# Which top-level folder may include which, from the ground up. An include
# names its module by its first folder (the framework's libraries by their
# own names); includes of a module's own folders by shorter paths are not
# judged here.
declare -A MODULE_OF=([libfsutils]=libfsutils [libhfs]=libhfs [libntfs]=libntfs [libfat]=libfat
    [platform]=platform [helper]=helper [JTApp]=app-common [DiskServices]=app-common
    [InterfaceKit]=app-common [JTMail]=app-common [JTUpdate]=app-common [libpart]=libpart
    [volume]=volume [classification]=classification [engine]=engine [app]=app [tools]=tools
    [bench]=bench)
LIBS="libfsutils libhfs libntfs libfat"
declare -A MAY_INCLUDE=(
    [libfsutils]="libfsutils"
    [libhfs]="libfsutils libhfs"
    [libntfs]="libfsutils libntfs"
    [libfat]="libfsutils libfat"
    [platform]="$LIBS platform"
    [helper]="$LIBS platform helper app-common"
    [app-common]="$LIBS platform helper app-common"
    [libpart]="$LIBS app-common libpart"
    [volume]="$LIBS app-common volume"
    [classification]="$LIBS app-common volume classification"
    [engine]="$LIBS app-common volume classification engine"
    [app]="$LIBS app-common libpart volume classification engine app"
    [tools]="$LIBS platform helper app-common libpart volume classification engine app tools"
    [bench]="$LIBS platform helper app-common libpart volume classification engine app bench"
)
# The object layer above the disk services reaches disks only through them;
# its tests and test support may stage disks on the platform's in-process
# back end.
NO_PLATFORM="libpart volume classification engine app"
while IFS= read -r hit; do
    file=${hit%%:*}
    from=${file%%/*}
    [[ -n ${MAY_INCLUDE[$from]:-} ]] || continue
    [[ ${hit#*:*:} =~ \"([^\"]+)\" ]] || continue
    path=${BASH_REMATCH[1]}
    first=${path%%/*}
    [[ $path == */* && -n ${MODULE_OF[$first]:-} ]] || continue
    to=${MODULE_OF[$first]}
    # Another module's tests are its own: shared support lives in testing/.
    if [[ $path == */tests/* ]]; then
        dir=${path%/*}
        [[ $file == */$dir/* || $file == $dir/* ]] || report "include of another module's tests: $hit"
        continue
    fi
    allowed=" ${MAY_INCLUDE[$from]} "
    if [[ $to == platform && " $NO_PLATFORM " == *" $from "* ]]; then
        [[ $file == */tests/* || $file == */testing/* || $file == */fuzz/* ]] ||
            report "platform/ included from $from (disks go through DiskServices): $hit"
        continue
    fi
    [[ $allowed == *" $to "* ]] || report "$from may not include $to: $hit"
done < <(git grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- '*.h' '*.cpp' '*.c' || true)

exit $status
