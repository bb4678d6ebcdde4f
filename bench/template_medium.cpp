// The installation medium of the boot-disc bench (template_vs_cp.sh): one
// tree of many small files written twice, as a folder of this machine's
// file system (what `cp -a` copies) and as an HFS+ image (what mk_template
// scans), with what the template needs to be finished (system version,
// blessed folder, the folders it opens up, a playlist file), and the image
// entered as mounted at the folder in our own mount table.
//   template_medium TREE MEDIUM STATE_DIR [MIB]
// MIB (default 1024) is the bytes of the files; their sizes run from 512
// bytes to 32 KiB, 100 files a folder, 100 folders a group. Prints the file
// and folder counts and the bytes.
#include "image_builder.h"
#include "platform/diskarb/mount_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void put_be(std::string *s, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) (*s)[at + size_t(i)] = char(v >> (8 * (bytes - 1 - i)));
}

// Both copies of the tree.
struct medium {
    hfs_test::ImageBuilder builder;
    std::string tree;
    uint64_t files = 0, folders = 0, bytes = 0;

    uint32_t folder(uint32_t parent, const std::string &parent_path, const std::string &name) {
        std::filesystem::create_directories(tree + parent_path + "/" + name);
        ++folders;
        return builder.add_folder(parent, name);
    }
    uint32_t file(uint32_t parent, const std::string &parent_path, const std::string &name,
                  const std::string &data) {
        std::ofstream(tree + parent_path + "/" + name, std::ios::binary) << data;
        ++files;
        bytes += data.size();
        return builder.add_file(parent, name, data);
    }
};

// Bytes that do not compress away, the same on every run.
std::string fill(size_t size, uint64_t *state) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        *state = *state * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t v = *state;
        for (size_t b = 0; b < 8 && i + b < size; ++b) s[i + b] = char(v >> (8 * b));
    }
    return s;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s TREE MEDIUM STATE_DIR [MIB]\n", argv[0]);
        return 2;
    }
    const std::string tree = argv[1], image = argv[2], state = argv[3];
    const uint64_t want = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1024) << 20;
    hfs_test::BuilderOptions options;
    options.block_size = 4096;
    // The files' blocks, half a block of slack each, the catalog and room.
    options.size = want + want / 8 + (256ull << 20);
    options.volume_name = "Medium";
    medium m{hfs_test::ImageBuilder(options), tree};
    std::filesystem::create_directories(tree);
    const uint32_t root = hfs_test::ImageBuilder::kRoot;

    // What the template needs of a system to be finished.
    const uint32_t system = m.folder(root, "", "System");
    const uint32_t library = m.folder(system, "/System", "Library");
    const uint32_t core = m.folder(library, "/System/Library", "CoreServices");
    m.file(core, "/System/Library/CoreServices", "boot.efi", "efi");
    m.file(core, "/System/Library/CoreServices", "SystemVersion.plist",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>ProductVersion</key><string>10.6.8</string></dict></plist>\n");
    const uint32_t frameworks = m.folder(library, "/System/Library", "Frameworks");
    m.folder(frameworks, "/System/Library/Frameworks", "OpenGL.framework");
    m.folder(library, "/System/Library", "Colors");
    const uint32_t top_library = m.folder(root, "", "Library");
    m.folder(top_library, "/Library", "Application Support");
    m.folder(top_library, "/Library", "Preferences");
    m.folder(root, "", "Applications");
    m.folder(root, "", "etc");
    const uint32_t var = m.folder(root, "", "var");
    const uint32_t db = m.folder(var, "/var", "db");
    // A playlist of two entries over the volume's first blocks (no file's:
    // the remap keeps the image's catalog alone).
    std::string list(12 + 2 * 24, '\0');
    put_be(&list, 0, 0xA1B2C3D6, 4);
    put_be(&list, 4, 2, 4);
    put_be(&list, 8, 4096, 4);
    put_be(&list, 12, 0, 8);
    put_be(&list, 20, 4096, 8);
    put_be(&list, 36, 8192, 8);
    put_be(&list, 44, 4096, 8);
    m.file(db, "/var/db", "BootCache.playlist", list);

    // The many small files.
    uint64_t state_word = 42;
    const uint32_t data = m.folder(root, "", "Data");
    uint32_t group = 0, leaf = 0;
    std::string group_path, leaf_path;
    for (uint64_t n = 0; m.bytes < want; ++n) {
        if (n % 10000 == 0) {
            group_path = "/Data/g" + std::to_string(n / 10000);
            group = m.folder(data, "/Data", "g" + std::to_string(n / 10000));
        }
        if (n % 100 == 0) {
            const std::string name = "d" + std::to_string(n / 100 % 100);
            leaf_path = group_path + "/" + name;
            leaf = m.folder(group, group_path, name);
        }
        state_word = state_word * 2862933555777941757ull + 3037000493ull;
        const size_t size = 512 + size_t(state_word >> 33) % (32768 - 512);
        m.file(leaf, leaf_path, "f" + std::to_string(n), fill(size, &state_word));
    }

    std::string error;
    if (!m.builder.write(image, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The blessed system folder: word 0 of the header's Finder information.
    {
        std::fstream header(image, std::ios::in | std::ios::out | std::ios::binary);
        std::string word(4, '\0');
        put_be(&word, 0, core, 4);
        header.seekp(1024 + 80);
        header.write(word.data(), 4);
    }
    if (diskarb::mt_add(state, {image, tree, "hfs", 0}) != 0) {
        perror("mount table");
        return 1;
    }
    printf("files %llu folders %llu bytes %llu\n", static_cast<unsigned long long>(m.files),
           static_cast<unsigned long long>(m.folders), static_cast<unsigned long long>(m.bytes));
    return 0;
}
