// The boot-disc builder: its exclusions, names and dates, the BootCache
// playlists (both layouts and byte orders, remapping and merging, the area
// inside the extension archive), LZSS and Adler-32, the start-up scripts,
// and the command itself.
#include "ServerHarness.h"
#include "authorization/testing/peer_socket.h"
#include "boot_disc.h"
#include "fixture_support.h"
#include "image_builder.h"
#include "platform/diskarb/mount_table.h"
#include "system_tools.h"
#include "template_extras.h"
#include "volume_checks.h"

#include "libfsutils/jt_file_descriptor.h"
#include "libhfs/hfs_catalog.h"
#include "libhfs/hfs_consistency.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_file.h"
#include "libhfs/hfs_links.h"
#include "libhfs/hfs_paths.h"
#include "libhfs/hfs_volume.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace {

// Checks the boot-disc builder from its byte formats up to the whole mk_template command. The
// first tests hand the parsers and writers byte strings laid out by words(), which gives the
// values the sizes in turn, low byte first or, when swapped, high byte first. The command tests
// build an HFS+ medium, patch it in place, enter it in a private mount table and send the request
// over the harness's socket. They read progress lines up to the reply, wait until the helper is
// idle, and then judge its messages and the image with the format library and outside tools.
std::string words(std::initializer_list<uint64_t> values, const std::vector<int> &sizes,
                  bool swapped) {
    std::string out;
    size_t i = 0;
    for (uint64_t v : values) {
        // The index wraps round: with {4} each value takes four bytes, with {8, 8, 4} three values
        // make one 20-byte entry.
        const int size = sizes[i++ % sizes.size()];
        for (int k = 0; k < size; ++k) {
            // For four bytes the shifts run 0, 8, 16, 24, or 24, 16, 8, 0 when swapped; the cast
            // to char then keeps the low eight bits of what is left.
            const int shift = swapped ? 8 * (size - 1 - k) : 8 * k;
            out.push_back(char(v >> shift));
        }
    }
    return out;
}

// A playlist of entries {offset, length, further} in the given layout.
std::string playlist_bytes(const std::vector<std::array<uint64_t, 3>> &entries, uint32_t entry,
                           bool swapped = false, uint32_t count = 0) {
    // The header is three 4-byte words: the magic, the number of entries and the block size. A
    // `count` of 0 means the true number; another value makes the header disagree with what
    // follows, as the case with 3 over two entries below needs.
    std::string b = words({0xA1B2C3D6, count ? count : entries.size(), 512}, {4}, swapped);
    // entry - 16 is what the two 8-byte fields leave for the last one: 8 bytes in a 24-byte entry,
    // 4 in a 20-byte one.
    for (const auto &e : entries) b += words({e[0], e[1], e[2]}, {8, 8, int(entry) - 16}, swapped);
    return b;
}

TEST(BootDisc, ExclusionsNamesAndDates) {
    // Pins the length of the list, so that adding or dropping an exclusion has to be done
    // knowingly here too.
    EXPECT_EQ(std::size(kExcludedPaths), 29u);
    struct Case {
        const char *path;
        bool excluded;
    } cases[] = {
        {"/Xcode Tools/", true},
        {"/Xcode Tools", false}, // a folder with its slash
        {"/Xcode Tools/Read Me", true},
        {"/System/Installation/Packages/Essentials.pkg/", true},
        {"/Applications/Utilities/", true},
        {"/Applications/Safari.app/", false},
        {"/.Trashes/501/", true},
        {"/Japanese - 日本語/", true},
        {"/.VolumeIcon.icns", true},
        {"/System/Library/", false},
    };
    // The paths show the rule for folders: an excluded folder matches with its closing slash and
    // takes with it what lies below ("/Xcode Tools/Read Me", "/.Trashes/501/"), while a neighbour
    // such as "/Applications/Safari.app/" stays although "/Applications/Utilities/" goes.
    for (const Case &c : cases) EXPECT_EQ(is_excluded_path(c.path), c.excluded) << c.path;
    // The archive of the base system lies under "Installation".
    EXPECT_EQ(
        essentials_archive_path("/Volumes/Install"),
        "/Volumes/Install/System/Installation/Packages/Essentials.pkg/Contents/Archive.pax.gz");

    // A slash inside a name would split a path, so it comes back as ':'. "Icon\r" ends in a
    // control character: it yields no name, just the message, and the caller has to pass such an
    // item over.
    EXPECT_EQ(media_name("a/b"), std::optional<std::string>("a:b"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(media_name(std::string("Icon\r")), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ignoring Icon\r\n");
    // Adding 0x83DA4F80 in 32 bits subtracts the 66 years from 1904 to 1970;
    // the 32-bit limit lies past 2038.
    EXPECT_EQ(unix_time_from_hfs(2082844800), 0);
    // 1904 to 1970 is 24107 days, and 24107 * 86400 = 2082844800 seconds; date 0 therefore has to
    // come out negative, not wrapped.
    EXPECT_EQ(unix_time_from_hfs(0), -2082844800);
    // 4294967295 - 2082844800 = 2212122495, which is more than a signed 32-bit value holds
    // (2147483647), so the result must be wider than 32 bits.
    EXPECT_EQ(unix_time_from_hfs(0xFFFFFFFF), 2212122495);
    // Cut to 32 bits, the subtraction and the wrapping addition agree: 0xCAFE0000 + 0x83DA4F80
    // gives 0x4ED84F80 once the carry is lost.
    EXPECT_EQ(uint32_t(unix_time_from_hfs(0xCAFE0000)), uint32_t(0xCAFE0000u + 0x83DA4F80u));
}

TEST(BootDisc, PlaylistsOfBothLayoutsAndByteOrders) {
    // The last values, 7 and 8, fit in four bytes as well as in eight, so one set of entries
    // serves both layouts. The offsets rise and the ranges don't overlap, as the parser demands.
    const std::vector<std::array<uint64_t, 3>> entries = {{0, 1024, 7}, {4096, 512, 8}};
    for (bool swapped : {false, true}) {
        for (uint32_t entry : {24u, 20u}) {
            SCOPED_TRACE(std::to_string(swapped) + " " + std::to_string(entry));
            const std::string bytes = playlist_bytes(entries, entry, swapped);
            playlist list;
            // The parser is told neither the byte order nor the entry size. It has to find both
            // from the bytes, here 12 + 2 * 24 = 60 or 12 + 2 * 20 = 52 of them, and record them
            // in the list, since write_playlist() needs them to give the same bytes back.
            ASSERT_EQ(parse_playlist(bytes, &list), "");
            EXPECT_EQ(list.swapped, swapped);
            EXPECT_EQ(list.entry_size, entry);
            EXPECT_EQ(list.block_size, 512u);
            ASSERT_EQ(list.entries.size(), 2u);
            EXPECT_EQ(list.entries[1].offset, 4096u);
            EXPECT_EQ(list.entries[1].length, 512u);
            // Written back the same way, byte for byte.
            EXPECT_EQ(write_playlist(list), bytes);
        }
    }
    // A 20-byte playlist read as 24-byte entries goes wrong at the second
    // entry: the older layout is what is left.
    struct Bad {
        std::string bytes;
        const char *error;
    } bad[] = {
        {std::string(11, '\0'), "error: playlist file too small"},
        {words({0x12345678, 2, 512}, {4}, false), "error: don't understand playlist"},
        {playlist_bytes({{0, 512, 0}}, 24), "error: bad playlist"},                // one entry
        {playlist_bytes({{0, 500, 0}, {512, 512, 0}}, 24), "error: bad playlist"}, // length
        {playlist_bytes({{100, 512, 0}, {1024, 512, 0}}, 24), "error: bad playlist"},
        {playlist_bytes({{0, 1024, 0}, {512, 512, 0}}, 20), "error: bad playlist"}, // overlap
        {playlist_bytes({{0, 512, 0}, {512, 512, 0}}, 24, false, 3), "error: bad playlist"},
    };
    // The causes, in order: 11 bytes are one short of the 12-byte header; the magic is unknown;
    // one entry is too few; a length of 500 and an offset of 100 are no multiples of the 512-byte
    // block; the second range starts at 512, inside the first, which ends at 1024; and three
    // entries need at least 12 + 3 * 20 = 72 bytes where there are 60.
    for (const Bad &b : bad) {
        playlist list;
        EXPECT_EQ(parse_playlist(b.bytes, &list), b.error);
    }
}

TEST(BootDisc, RemappingFollowsTheCopiedFilesAndMerges) {
    // Medium blocks of 512: file 20 in blocks 10-13 (file blocks 0-3) and
    // 30-31 (file blocks 4-5); file 21 (left out) in 14-15; nothing in 16-29.
    const std::vector<media_extent> extents = {{10, 4, 0, 20}, {14, 2, 0, 21}, {30, 2, 4, 20}};
    playlist list;
    list.block_size = 512;
    // The first entry covers blocks 10 to 17: four of file 20, two of file 21 and two that belong
    // to no file. The second covers blocks 30 and 31. The letters tell in the result whose last
    // field was kept.
    list.entries = {{10 * 512, 8 * 512, "AAAAAAAA"}, {30 * 512, 1024, "BBBBBBBB"}};
    // Copied: file 20 from byte 100 000 of the image.
    remap_playlist(&list, 512, extents,
                   [](uint32_t file) -> std::optional<uint64_t> {
                       // No answer for file 21 means that it was not copied, so its blocks 14 and
                       // 15 have no new place and must drop out of the playlist, as do the
                       // ownerless 16 and 17.
                       if (file == 20) return 100000;
                       return std::nullopt;
                   },
                   {4096, 8192, "CCCCCCCC"});
    // 10-13 moves to 100 000 + 0; 30-31 to 100 000 + 4 blocks, which
    // touches it: one entry. The catalog's entry stays apart.
    ASSERT_EQ(list.entries.size(), 2u);
    // The catalog's entry was handed over last but comes first, since the result is in the order
    // of offsets: 4096 before 100000.
    EXPECT_EQ(list.entries[0], (playlist_entry{4096, 8192, "CCCCCCCC"}));
    // Blocks 10 to 13 become 100000 to 102048 (4 * 512 bytes). File block 4 then lands at 100000 +
    // 2048 = 102048, right where the first piece ends, so 2048 + 1024 = 3072 bytes make one entry,
    // which keeps the last field of the earlier piece.
    EXPECT_EQ(list.entries[1], (playlist_entry{100000, 6 * 512, "AAAAAAAA"}));

    // The area inside the extension archive keeps its count; the rest is
    // zeroed.
    playlist grown;
    grown.block_size = 512;
    grown.entries = {{0, 512, std::string(8, 'x')},
                     {2048, 512, std::string(8, 'y')},
                     {8192, 512, std::string(8, 'z')}};
    // The second argument fixes how many entries the area holds. Three entries for an area of two
    // must come out as two that still parse, in 12 + 2 * 24 = 60 bytes: a longer playlist would
    // run over the bytes that follow it in the archive.
    const std::string area = write_playlist(grown, 2);
    playlist back;
    ASSERT_EQ(parse_playlist(area, &back), "");
    EXPECT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(area.size(), 12u + 2 * 24);
    playlist one = grown;
    one.entries.resize(1);
    one.entries.push_back({1024, 512, std::string(8, 'w')});
    // The other way round: two entries in an area of four. The size stays at 12 + 4 * 24 = 108
    // bytes, of which the first 60 are used and the last 48 must be zero, so that no old entries
    // are left behind the new ones.
    const std::string roomy = write_playlist(one, 4);
    EXPECT_EQ(roomy.size(), 12u + 4 * 24);
    EXPECT_EQ(roomy.substr(12 + 2 * 24), std::string(2 * 24, '\0'));
}

TEST(BootDisc, LzssRoundTripsAndAdler32) {
    std::string text;
    // 300 lines of 21 bytes make 6300, and the text repeats itself after seven lines, or 147
    // bytes. The packed size is held below a quarter of it further down, that is, below 1575
    // bytes.
    for (int i = 0; i < 300; ++i) text += "BootCache playlist " + std::to_string(i % 7) + "\n";
    struct Case {
        std::string data;
    } cases[] = {{""},
                 {"a"},
                 {"    spaces from the window"},
                 {std::string(100, 'z')},
                 {text},
                 {hfs_test::pattern(5000, 9)}};
    // The unpacked size is passed in because the packed bytes don't carry it. The empty string is
    // a case of its own: it must come back as an empty result and not as a failure.
    for (const Case &c : cases) {
        const std::string packed = lzss_compress(c.data);
        EXPECT_EQ(lzss_decompress(packed, c.data.size()), std::optional<std::string>(c.data));
    }
    // Leading spaces match the prefilled window: one flag byte, one match.
    EXPECT_EQ(lzss_compress(std::string(18, ' ')).size(), 3u);
    EXPECT_LT(lzss_compress(text).size(), text.size() / 4);
    // A reference by hand: flags 0b10 (a match, then a literal), the match
    // at 4078-3 = 0xFEB of 3 bytes (the spaces), then "x".
    EXPECT_EQ(lzss_decompress(std::string("\x02\xEB\xF0x", 4), 4),
              std::optional<std::string>("   x"));
    // The flag bits are 0, so a match of two bytes should follow, but the input ends after the
    // first of them. That must be a failure, not a short result.
    EXPECT_EQ(lzss_decompress(std::string("\x00\xEB", 2), 3), std::nullopt); // cut short

    // The low half starts at 1 and adds up the bytes; the high half adds up the low half after
    // each byte. "a" makes both 1 + 97 = 98 = 0x62. "abc" takes the low half to 295 = 0x127 and
    // the high half to 98 + 196 + 295 = 589 = 0x24d.
    EXPECT_EQ(adler32(""), 1u);
    EXPECT_EQ(adler32("a"), 0x00620062u);
    EXPECT_EQ(adler32("abc"), 0x024d0127u);
    EXPECT_EQ(adler32("Wikipedia"), 0x11E60398u);
    // Long enough for both sums to wrap, against zlib's.
    const std::string big = hfs_test::pattern(1 << 20, 3);
    // The three-argument call is zlib's own function; its start value 1 is the checksum of no
    // bytes.
    EXPECT_EQ(adler32(big),
              ::adler32(1, reinterpret_cast<const Bytef *>(big.data()), uInt(big.size())));
}

// Four-byte words with the high byte first, as the extension archive, the universal header and the
// HFS+ volume header store them.
std::string be(std::initializer_list<uint64_t> values) {
    return words(values, {4}, true);
}

// An archive of two extensions: the first stored, the second's module
// compressed.
std::string mkext(const std::string &plist, const std::string &module, uint32_t version) {
    const std::string packed = lzss_compress(module);
    // The first part starts behind the 32-byte head and two records of 32 bytes, at 96. Offsets
    // count from the start of the archive, not of the file, so the same bytes work unchanged
    // inside a universal file.
    const uint32_t data = 32 + 2 * 32;
    std::string body = be({version, 2, 7, 3});
    // Eight words describe an extension: four for its property list, four for its module,
    // beginning with the offset, the packed size and the full size. A packed size of 0 means
    // stored as it is. This first extension has no module, so that half has sizes of 0.
    body += be({data, 0, uint32_t(plist.size()), 1, data + plist.size(), 0, 0, 0});
    const uint32_t second = data + uint32_t(plist.size());
    // The second property list follows the first, and the module follows that. This module alone
    // has a packed size, so reading it back goes through lzss_decompress() while the lists are
    // plain copies. The order here must match the concatenation below.
    body += be({second, 0, uint32_t(plist.size()), 2, second + plist.size(),
                uint32_t(packed.size()), uint32_t(module.size()), 3});
    body += plist + plist + packed;
    const std::string tail = body;
    // The length at byte 8 counts the 16 bytes of the head as well. The checksum at byte 12 covers
    // only what comes behind it, from byte 16, and so can be worked out before the head exists;
    // tests below find it by these two numbers.
    std::string head = "MKXTMOSX" + be({16 + tail.size()});
    head += be({adler32(tail)});
    return head + tail;
}

TEST(BootDisc, ExtensionArchivesPlainAndUniversal) {
    const std::string plist = "<plist>com.apple.BootCache</plist>";
    const std::string module = "playlist " + std::string(200, 'p');
    const std::string one = mkext(plist, module, 0x01008000);
    std::vector<mkext_archive> archives;
    ASSERT_EQ(parse_mkext(one, &archives), "");
    ASSERT_EQ(archives.size(), 1u);
    ASSERT_EQ(archives[0].extensions.size(), 2u);
    // `first` is the property list and `second` the module of an extension. One plain and one
    // packed part are read, so both ways of storing are gone through.
    EXPECT_EQ(mkext_part_bytes(one, archives[0], archives[0].extensions[0].first),
              std::optional<std::string>(plist));
    EXPECT_EQ(mkext_part_bytes(one, archives[0], archives[0].extensions[1].second),
              std::optional<std::string>(module));
    EXPECT_EQ(mkext_checksum(one, archives[0]), adler32(one.substr(16)));

    // Two architectures in a universal file.
    std::string fat =
        be({0xCAFEBABE, 2, 7, 3, 48, one.size(), 0, 18, 0, 48 + one.size(), one.size(), 0});
    // The header above has 2 + 2 * 5 = 12 words, 48 bytes, so the first copy lies at 48 and the
    // second at 48 + one.size(), just as its entries say. Padding put between them would need
    // those offsets changed.
    fat += one + one;
    ASSERT_EQ(parse_mkext(fat, &archives), "");
    ASSERT_EQ(archives.size(), 2u);
    EXPECT_EQ(archives[1].at, 48 + one.size());
    // The second archive is byte for byte the first one, so its offsets hold good only when `at`
    // is added to them; without it this would read the first copy.
    EXPECT_EQ(mkext_part_bytes(fat, archives[1], archives[1].extensions[1].second),
              std::optional<std::string>(module));

    struct Bad {
        std::string file;
        const char *error;
    } bad[] = {
        {"MKXT", "warning: unrecognised mkext header"},
        {"XXXX" + one.substr(4), "warning: unrecognised mkext header"},
        {mkext(plist, module, 0x01008001), "warning: unrecognised mkext header version"},
        {one.substr(0, one.size() - 1), "warning: unrecognised mkext header"}, // cut
        {be({0xCAFEBABE, 3}), "error: unrecognised mach-o header"},
        {be({0xCAFEBABE, 1, 7, 3, 28, 100000, 0}), "error: unrecognised mach-o header"},
    };
    // Four bytes are no whole head; the wrong signature and version speak for themselves; the cut
    // archive is one byte shorter than its own length says. Of the universal files, the first
    // announces three architectures and ends there, and the second has one entry, complete at 8 +
    // 20 = 28 bytes, that claims 100000 bytes the file doesn't have.
    for (const Bad &b : bad) EXPECT_EQ(parse_mkext(b.file, &archives), b.error);
    // A part that runs past its archive is refused.
    ASSERT_EQ(parse_mkext(one, &archives), "");
    // The record is changed after parsing, so that mkext_part_bytes() has to check the bounds
    // itself: the list would now start where the archive ends.
    mkext_part outside = archives[0].extensions[0].first;
    outside.offset = uint32_t(one.size());
    EXPECT_EQ(mkext_part_bytes(one, archives[0], outside), std::nullopt);
}

TEST(BootDisc, StartupScriptsUpTo105AndLater) {
    const std::string leopard = startup_script(10, 5);
    // The whole text is compared, order included. The loop goes on while the last command ended
    // with 0 and an executable run.next is there. Moving that file away before running it is what
    // lets the loop end: a script that leaves no new run.next is the last one, and the machine
    // restarts.
    EXPECT_EQ(leopard,
              "#!/bin/sh\n"
              "dev=`hdik -drivekey system-image=yes -nomount ram://256 || exit 1`\n"
              "newfs $dev\n"
              "mount -o union $dev /private/tmp || exit 1\n"
              "\"/Library/Application Support/Veltrane/Launcher.app/Contents/MacOS/Launcher\" "
              "-UseScript /tmp/run.next\n"
              "while [ $? -eq 0 -a -x /tmp/run.next ]; do\n"
              "  mv /tmp/run.next /tmp/run.now\n"
              "  . /tmp/run.now\n"
              "done\n"
              "sleep 2\n"
              "/sbin/reboot\n");
    // 10.6 gets no memory disk over the temporary folder, so the script looks for run.next under
    // /var/tmp instead.
    const std::string snow = startup_script(10, 6);
    EXPECT_EQ(snow.find("hdik"), std::string::npos);
    EXPECT_NE(snow.find("-UseScript /var/tmp/run.next\n"), std::string::npos);
    EXPECT_NE(snow.find("  . /var/tmp/run.now\n"), std::string::npos);
    // 10.4 lies on the older side of the limit and gets the very text of 10.5.
    EXPECT_EQ(startup_script(10, 4), leopard);
}

// The fixture of the command's tests. The server runs in this process, so what a test sets here,
// the environment and the tool overrides, reaches the command too, and has to be undone before the
// next test.
class MkTemplate : public ServerTest {
  protected:
    // Attaching an image takes root and a writable loop control. Tests that need the finished
    // image skip themselves without these; the scan and the creation of the image can be tested
    // without.
    bool loops() const { return geteuid() == 0 && access("/dev/loop-control", W_OK) == 0; }

    // Counts as mounted in our own table, as the command wants a medium.
    void mountMedium(const std::string &medium) {
        // Points the mount table at a folder of this test, so that the real one is neither read
        // nor changed. Nothing is mounted in truth: the entry names "m" in the test folder as the
        // mount point, and a test that wants files on the mounted medium makes them there.
        setenv("KORVANE_STATE_DIR", (folder.path + "/run").c_str(), 1);
        ASSERT_EQ(diskarb::mt_add(folder.path + "/run", {medium, folder.path + "/m", "hfs", 0}), 0);
    }
    // The variable belongs to the whole process and would send a later test to a folder that is
    // gone by then.
    void TearDown() override {
        unsetenv("KORVANE_STATE_DIR");
        ServerTest::TearDown();
    }
};

// A volume open on an image file; `edit` changes the record of `path` in
// place (the medium's owners, dates and damage are made this way).
struct OpenImage {
    cache_ref fd = nullptr;
    // Null when the file can't be opened or holds no volume the library takes; the tests assert it
    // before they use the rest.
    HFSVolume *v = nullptr;
    OpenImage(const std::string &path, const char *mode) {
        // "r+" has its '+' at index 1 and opens for writing; for "r" that index is the closing
        // zero, so the image is opened for reading. The volume is given the whole file, from byte
        // 0.
        fd = jt_fd_open(nullptr, path.c_str(), mode[1] == '+' ? O_RDWR : O_RDONLY);
        if (fd) v = hfs_open(fd, 0, 0, cache_size(fd), mode);
    }
    // The volume goes first because it still works through the device, which is let go after it.
    // Tests that change a medium put the object in a block of its own, so that the changes are
    // closed off before the helper opens the same file.
    ~OpenImage() {
        if (v) {
            EXPECT_EQ(hfs_fs_close(v), 0);
        }
        if (fd) cache_release(fd);
    }
    // Decodes the record found, lets `change` work on the decoded form and encodes it back over
    // the same bytes. The callback gets either a folder or a file, the other pointer being null,
    // so it may touch just the one its record is. False means that no such name is in that folder.
    bool edit(uint32_t parent, const char *name,
              const std::function<void(HFSPlusCatalogFolder *, HFSPlusCatalogFile *)> &change) {
        int found = 0;
        bt_iterator *it = hfs_catalog_lookup(v, parent, name, false, &found);
        // A lookup that finds nothing may still hand back an iterator, which has to be released on
        // this path too.
        if (!it || !found) {
            if (it) bti_release(it);
            return false;
        }
        uint32_t length = 0;
        // The iterator gives a pointer to read by; writing through it is what makes the change
        // take place in the record itself. This works because the encoded record takes the room of
        // the one it was decoded from.
        auto *data = const_cast<uint8_t *>(static_cast<const uint8_t *>(bti_data(it, &length)));
        HFSPlusCatalogFolder folder;
        HFSPlusCatalogFile file;
        if (hfs_decode_catalog_folder(data, length, &folder) &&
            folder.recordType == kHFSPlusFolderRecord) {
            change(&folder, nullptr);
            hfs_encode_catalog_folder(&folder, data);
        } else if (hfs_decode_catalog_file(data, length, &file)) {
            change(nullptr, &file);
            hfs_encode_catalog_file(&file, data);
        }
        // The bytes were changed behind the iterator's back, so it has to be told before it is
        // released; otherwise nothing would mark them as needing to be written.
        bti_mark_dirty(it);
        bti_release(it);
        return true;
    }
    // Finds the record by the id of the path. The lookup fills `record`, and the iterator is asked
    // just for the length. When neither form can be decoded the result is all zeros and `created`
    // keeps its old value, so a test that reuses the variable should compare the other fields as
    // well.
    HFSPlusBSDInfo permissions(const char *path, uint32_t *created) {
        uint8_t record[HFS_CATALOG_RECORD_MAX];
        bt_iterator *it = hfs_catalog_lookup_cnid(v, hfs_cnid_for_path(v, path), record, true);
        uint32_t length = 0;
        if (it) {
            bti_data(it, &length);
            bti_release(it);
        }
        HFSPlusCatalogFolder folder;
        HFSPlusCatalogFile file;
        if (hfs_decode_catalog_folder(record, length, &folder) &&
            folder.recordType == kHFSPlusFolderRecord) {
            *created = folder.createDate;
            return folder.permissions;
        }
        if (hfs_decode_catalog_file(record, length, &file)) {
            *created = file.createDate;
            return file.permissions;
        }
        return {};
    }
};

// Owners, groups, modes and creation dates of the medium reach the image
// (our reader and sleuthkit's istat agree on them).
TEST_F(MkTemplate, KeepsOwnersModesAndDates) {
    if (!loops()) GTEST_SKIP() << "loop devices need root";
    hfs_test::BuilderOptions options;
    hfs_test::ImageBuilder builder(options);
    const uint32_t system = builder.add_folder(builder.kRoot, "System");
    builder.add_file(system, "mach_kernel", std::string(5000, 'k'));
    const std::string medium = folder.path + "/medium.img";
    std::string error;
    ASSERT_TRUE(builder.write(medium, &error)) << error;
    {
        OpenImage m(medium, "r+");
        ASSERT_TRUE(m.v);
        // The dates count from 1904 and lie in 1999 and 2002 by the calendar. Both numbers are
        // above 2147483647, so a copy that passed them through a signed 32-bit value would show in
        // the comparison.
        ASSERT_TRUE(m.edit(kHFSRootFolderID, "System", [](auto *folder, auto *) {
            folder->permissions.ownerID = 0;
            folder->permissions.groupID = 80;
            folder->permissions.fileMode = 040775;
            folder->createDate = 3000000000u;
        }));
        ASSERT_TRUE(m.edit(system, "mach_kernel", [](auto *, auto *file) {
            file->permissions.ownerID = 501;
            file->permissions.groupID = 20;
            file->permissions.fileMode = 0100640;
            file->createDate = 3100000000u;
        }));
    }
    mountMedium(medium);
    const std::string image = folder.path + "/template.dmg";
    testing::internal::CaptureStderr();
    send("1 mk_template " + medium + " " + image + "\n");
    std::string l;
    while ((l = line()).rfind("1 PROGRESS", 0) == 0) {
    }
    // The medium holds a kernel but no system to finish, so the command ends with -1 after the
    // copy. The image stays, and it is the copy that is examined here.
    EXPECT_EQ(l, "1 REPLY -1");
    // The reply can arrive before the command has ended. Waiting makes sure that its messages are
    // complete and the device is let go before the image is opened.
    helper_wait_idle();
    testing::internal::GetCapturedStderr();
    OpenImage t(image, "r");
    ASSERT_TRUE(t.v);
    uint32_t created = 0;
    // The lookups go by path in the copy, where the items have ids of their own; the medium's ids
    // would not do here.
    HFSPlusBSDInfo p = t.permissions("/System", &created);
    EXPECT_EQ(p.groupID, 80u);
    EXPECT_EQ(p.fileMode, 040775);
    EXPECT_EQ(created, 3000000000u);
    p = t.permissions("/System/mach_kernel", &created);
    EXPECT_EQ(p.ownerID, 501u);
    EXPECT_EQ(p.groupID, 20u);
    EXPECT_EQ(p.fileMode, 0100640);
    EXPECT_EQ(created, 3100000000u);
    const hfs_test::ToolResult istat =
        hfs_test::run_tool({"istat", "-f", "hfs", image,
                            std::to_string(hfs_cnid_for_path(t.v, "/System/mach_kernel"))});
    // istat writes 0640 as rw-r-----, with an "r" in front for a regular file; the owner and group
    // are the 501 and 20 set on the medium.
    EXPECT_NE(istat.out.find("uid / gid: 501 / 20"), std::string::npos) << istat.out;
    EXPECT_NE(istat.out.find("Mode:\trrw-r-----"), std::string::npos) << istat.out;
    EXPECT_EQ(hfs_check_volume(t.v, 0, 0), 0) << hfs_test::last_message();
}

// An abort while the files are copied ends the command with -1 and the
// image let go; a medium whose folders loop is refused after a clear error.
TEST_F(MkTemplate, AnAbortMidCopyAndALoopingFolderEndWithTheImageDetached) {
    if (!loops()) GTEST_SKIP() << "loop devices need root";
    hfs_test::BuilderOptions options;
    // The files below take 128 * 512 KiB = 64 MiB, which leaves the rest of the 80 MiB for the
    // volume's own structures.
    options.size = 80 << 20;
    hfs_test::ImageBuilder builder(options);
    const uint32_t many = builder.add_folder(builder.kRoot, "Many");
    // Enough to copy that the abort, sent at the first percentage, comes
    // long before the end even on a busy machine.
    for (int i = 0; i < 128; ++i)
        builder.add_file(many, "f" + std::to_string(i), hfs_test::pattern(512 << 10, uint32_t(i)));
    // These two folders are sound during the first request; B is turned into the loop only after
    // the abort has been checked.
    const uint32_t a = builder.add_folder(builder.kRoot, "A");
    builder.add_folder(a, "B");
    const std::string medium = folder.path + "/medium.img";
    std::string error;
    ASSERT_TRUE(builder.write(medium, &error)) << error;
    mountMedium(medium);
    const std::string image = folder.path + "/template.dmg";

    testing::internal::CaptureStderr();
    send("1 mk_template " + medium + " " + image + "\n");
    std::string l;
    while ((l = line()) != "1 PROGRESS 0 copying") ASSERT_EQ(l.rfind("1 PROGRESS", 0), 0u) << l;
    // The first percentage: the files are being copied.
    ASSERT_EQ(line().rfind("1 PROGRESS ", 0), 0u);
    // The abort carries the number of the request it is meant for. Progress lines already on their
    // way may still come before the reply, so they are skipped again.
    send("1 ABORT\n");
    while ((l = line()).rfind("1 PROGRESS", 0) == 0) {
    }
    EXPECT_EQ(l, "1 REPLY -1");
    helper_wait_idle();
    std::string said = testing::internal::GetCapturedStderr();
    // An aborted copy must not go on to the finishing steps, which would complain about what is
    // missing.
    EXPECT_EQ(said.find("problem finishing the template"), std::string::npos) << said;
    // losetup -j lists the loop devices that hold the file; no output means that none is left.
    EXPECT_EQ(hfs_test::run_tool({"losetup", "-j", image}).out, "");
    {
        OpenImage t(image, "r");
        ASSERT_TRUE(t.v);
        // The half-made image must still be a sound volume: the copy was stopped between steps,
        // and what had been written was closed off properly.
        EXPECT_EQ(hfs_check_volume(t.v, 0, 0), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_cnid_for_path(t.v, "/Many/f127"), 0u);
        // The failed lookup, expected here, leaves an error behind; clearing it keeps it out of
        // the messages of later checks.
        hfs_error_clear();
    }

    // B claims to be A: the walk would go round for ever.
    {
        OpenImage m(medium, "r+");
        ASSERT_TRUE(m.v);
        // The record "B" inside A now carries A's own id, so listing B would list A again, with B
        // in it, and so on. The scan has to notice that the id was met before.
        ASSERT_TRUE(m.edit(a, "B", [a](auto *folder, auto *) { folder->folderID = a; }));
    }
    testing::internal::CaptureStderr();
    send("2 mk_template " + medium + " " + image + "\n");
    // The loop is found while the medium is scanned, before an image is begun: one line for the
    // reading and then the reply, with no "initialising" between them.
    EXPECT_EQ(line(), "2 PROGRESS -1 reading");
    EXPECT_EQ(line(), "2 REPLY -1");
    helper_wait_idle();
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("error: problem reading media (folder " + std::to_string(a) +
                        " met twice at /A/B)"),
              std::string::npos)
        << said;
}

// The BootCache extension's module: a Mach-O header, then the playlist.
std::string bootcache_module(const std::string &list) {
    // Four words and 48 filler bytes put the playlist at 16 + 48 = 64, which is where the tests
    // cut it out again. The 40 bytes behind it make sure that the playlist is found in the middle
    // of a module, and not by its end.
    return be({0xFEEDFACE, 7, 3, 1}) + std::string(48, 'm') + list + std::string(40, 't');
}

std::string bootcache_mkext(const std::string &list, uint32_t version) {
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.apple.BootCache</string></dict></plist>\n";
    // mkext() gives the same property list to both extensions, but just the second has a module,
    // so the tests look for the playlist in extensions[1].second.
    return mkext(plist, bootcache_module(list), version);
}

// The whole template from a medium with hard-linked files, an excluded
// path, extras and the boot cache's playlist inside the extension archive
// (in the older 20-byte layout): the command answers 0, the image is let
// go, and our check and the outside readers agree with what the medium
// holds. An archive with a bad checksum or an unknown version is passed
// over with its warning.
TEST_F(MkTemplate, BuildsTheTemplateWithLinksExtrasAndTheArchivedPlaylist) {
    if (!loops()) GTEST_SKIP() << "loop devices need root";
    // pax packs the base package further down. Where the tools are required, its absence is not
    // skipped over but left to fail the test.
    if (access("/usr/bin/pax", X_OK) != 0 && !hfs_test::tools_required())
        GTEST_SKIP() << "pax is missing";
    hfs_test::BuilderOptions options;
    hfs_test::ImageBuilder builder(options);
    const uint32_t root = builder.kRoot;
    const uint32_t system = builder.add_folder(root, "System");
    const std::string kernelBytes = hfs_test::pattern(10000, 9);
    // 10000 bytes take three blocks of 4096, or 12288 bytes on the disk. The playlist entries
    // cover whole blocks, which is why they add up to 12288 and not to 10000.
    const uint32_t kernel = builder.add_file(system, "mach_kernel", kernelBytes);
    builder.set_resource_fork(kernel, hfs_test::pattern(700, 3));
    const uint32_t systemLibrary = builder.add_folder(system, "Library");
    const uint32_t coreServices = builder.add_folder(systemLibrary, "CoreServices");
    builder.add_file(coreServices, "boot.efi", "efi");
    // The version decides which start-up script is written; 10.5.8 asks for the one with the
    // memory disk, which is looked for at the end.
    builder.add_file(coreServices, "SystemVersion.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>ProductVersion</key><string>10.5.8</string></dict></plist>\n");
    // The archive can't be made yet, as its playlist names the kernel's place on the medium, which
    // is known once the medium has been written. Each case below writes its own archive over this
    // file.
    builder.add_file(systemLibrary, "Extensions.mkext", "placeholder");
    const uint32_t apps = builder.add_folder(root, "Applications");
    builder.add_folder(apps, "Chess.app");
    builder.add_file(builder.add_folder(apps, "Utilities"), "x", "left out");
    const uint32_t library = builder.add_folder(root, "Library");
    builder.add_folder(library, "Application Support");
    builder.add_folder(library, "Preferences");
    builder.add_folder(root, "etc");
    const std::string linkedBytes = hfs_test::pattern(20000, 5);
    // One file with three names in three folders, so that the copy has to recognise it wherever
    // the scan meets it.
    builder.add_hard_linked_file(linkedBytes,
                                 {{system, "linked"}, {apps, "linked copy"}, {root, "linked too"}});
    const std::string medium = folder.path + "/medium.img";
    std::string error;
    ASSERT_TRUE(builder.write(medium, &error)) << error;
    {
        // The volume header starts at byte 1024, and its Finder information 80 bytes into it. The
        // first word there is the id of the blessed folder, stored with the high byte first.
        std::fstream header(medium, std::ios::in | std::ios::out | std::ios::binary);
        const std::string blessed = be({coreServices});
        header.seekp(1024 + 80);
        header.write(blessed.data(), 4);
    }
    // Two 20-byte entries over the kernel's three blocks (their last words
    // are flags; read as 24-byte entries the second has no length).
    const uint64_t kernelAt = uint64_t(builder.extents(kernel)[0].start) * 4096;
    const std::string list = playlist_bytes({{kernelAt, 4096, 1}, {kernelAt + 4096, 8192, 0}}, 20);

    // The extras, and the medium's base package with the OpenGL framework.
    const std::string extras = folder.path + "/extras";
    const std::string launcher =
        extras + "/Library/Application Support/Veltrane/Launcher.app/Contents/MacOS";
    std::filesystem::create_directories(launcher);
    std::ofstream(launcher + "/Launcher") << "#!/bin/sh\necho launched\n";
    ASSERT_EQ(hfs_test::run_tool(
                  {"tar", "-cjf", folder.path + "/extras.tar.bz2", "-C", extras, "Library"})
                  .status,
              0);
    // The override holds for the whole process, so the test takes it back at its end.
    system_tool_override("template-extras", folder.path + "/extras.tar.bz2");
    const std::string package = folder.path + "/package";
    std::filesystem::create_directories(package + "/System/Library/Frameworks/OpenGL.framework");
    std::ofstream(package + "/System/Library/Frameworks/OpenGL.framework/OpenGL") << "gl bytes";
    // This lies under "m", the mount point that mountMedium() enters in the table: the base
    // package is read as a file below that point, while the rest of the medium is read from its
    // device. The path is the one essentials_archive_path() gives.
    const std::string contents =
        folder.path + "/m/System/Installation/Packages/Essentials.pkg/Contents";
    std::filesystem::create_directories(contents);
    ASSERT_EQ(hfs_test::run_tool({"sh", "-c",
                                  "cd '" + package + "' && pax -w -z -f '" + contents +
                                      "/Archive.pax.gz' ./System"})
                  .status,
              0);
    // Entered last, when the package is in its place under the mount point.
    mountMedium(medium);

    struct Case {
        const char *name;
        std::string mkext;
        const char *warning; // empty: the playlist follows the copy
    } cases[] = {
        {"good", bootcache_mkext(list, 0x01008000), ""},
        {"bad checksum", bootcache_mkext(list, 0x01008000), "warning: unrecognised mkext header\n"},
        {"unknown version", bootcache_mkext(list, 0x01009000),
         "warning: unrecognised mkext header version\n"},
    };
    // Byte 12 is the first of the stored checksum. Flipping one bit there leaves the archive
    // otherwise whole, so the checksum alone has to give it away.
    cases[1].mkext[12] = char(cases[1].mkext[12] ^ 0x40);
    int request = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            OpenImage m(medium, "r+");
            ASSERT_TRUE(m.v);
            // The archive replaces the contents left by the case before. The block closes the
            // volume again ahead of the request.
            HFSFile *f = hfs_open_with_path(m.v, "/System/Library/Extensions.mkext", "w");
            ASSERT_TRUE(f);
            ASSERT_EQ(hfs_write(f, HFSDataFork, 0, c.mkext.data(), c.mkext.size()),
                      int64_t(c.mkext.size()));
            hfs_close(f);
        }
        const std::string image = folder.path + "/template.dmg";
        const std::string id = std::to_string(++request);
        testing::internal::CaptureStderr();
        send(id + " mk_template " + medium + " " + image + "\n");
        // The stages come in a fixed order: reading without a percentage (-1), initialising with
        // its percentages, then copying. The loop below takes the percentages of the second stage
        // until the third begins.
        EXPECT_EQ(line(), id + " PROGRESS -1 reading");
        EXPECT_EQ(line(), id + " PROGRESS 0 initialising");
        std::string l = line();
        for (; l != id + " PROGRESS 0 copying"; l = line())
            ASSERT_EQ(l.rfind(id + " PROGRESS ", 0), 0u) << l;
        std::vector<double> copying;
        // " PROGRESS " has ten characters, so the number starts at id.size() + 10.
        for (l = line(); l.rfind(id + " PROGRESS ", 0) == 0; l = line())
            copying.push_back(std::stod(l.substr(id.size() + 10)));
        // Not an ASSERT yet: that would leave the test at once, with the helper's messages still
        // captured. The same comparison is asserted after they have been taken, and then shows
        // them.
        EXPECT_EQ(l, id + " REPLY 0");
        helper_wait_idle();
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(l, id + " REPLY 0") << said;
        // The percentage may stand still but must not fall back, and it has to end at exactly 100.
        EXPECT_TRUE(std::is_sorted(copying.begin(), copying.end()));
        ASSERT_FALSE(copying.empty());
        EXPECT_EQ(copying.back(), 100.0);
        if (*c.warning) {
            EXPECT_NE(said.find(c.warning), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("warning: "), std::string::npos) << said;
        }
        EXPECT_EQ(hfs_test::run_tool({"losetup", "-j", image}).out, "");

        OpenImage t(image, "r");
        ASSERT_TRUE(t.v);
        HFSFile *archived = hfs_open_with_path(t.v, "/System/Library/Extensions.mkext", "r");
        ASSERT_TRUE(archived);
        std::string mkextBytes(hfs_file_fork(archived, HFSDataFork)->logicalSize, '\0');
        EXPECT_EQ(hfs_read(archived, HFSDataFork, 0, mkextBytes.data(), mkextBytes.size()),
                  int64_t(mkextBytes.size()));
        hfs_close(archived);
        if (*c.warning) {
            // An archive the builder doesn't understand is still copied, and byte for byte: with
            // the wrong checksum or version it came with, and with the medium's old playlist
            // inside. The checks of the remapping don't apply then.
            EXPECT_EQ(mkextBytes, c.mkext);
            continue;
        }
        // The archive holds together and its playlist names the kernel's
        // new blocks and the image's catalog, in its old two entries.
        std::vector<mkext_archive> archives;
        ASSERT_EQ(parse_mkext(mkextBytes, &archives), "");
        ASSERT_EQ(archives.size(), 1u);
        // The playlist inside has changed, so the checksum must have been worked out anew and
        // stored at byte 12; parse_mkext() would refuse the old one.
        EXPECT_EQ(be({mkext_checksum(mkextBytes, archives[0])}), mkextBytes.substr(12, 4));
        const auto module =
            mkext_part_bytes(mkextBytes, archives[0], archives[0].extensions[1].second);
        ASSERT_TRUE(module);
        // The module keeps its length, since the new playlist takes just the room of the old one:
        // 12 + 2 * 20 = 52 bytes, from byte 64 on.
        ASSERT_EQ(module->size(), bootcache_module(list).size());
        playlist remapped;
        ASSERT_EQ(parse_playlist(module->substr(64, list.size()), &remapped), "");
        EXPECT_EQ(remapped.entry_size, 20u);
        HFSFile *copiedKernel = hfs_open_with_path(t.v, "/System/mach_kernel", "r");
        ASSERT_TRUE(copiedKernel);
        // The playlist speaks in bytes from the start of the device, the extents in blocks; the
        // image has blocks of 4096 and its volume starts at byte 0.
        const uint64_t newKernelAt =
            uint64_t(hfs_test::extents_of(copiedKernel, HFSDataFork)[0].startBlock) * 4096;
        hfs_close(copiedKernel);
        const HFSPlusForkData *catalog =
            hfs_file_fork(hfs_system_file(t.v, HFS_SYS_CATALOG), HFSDataFork);
        // The two entries of 4096 and 8192 bytes touch in the copy and become one of 12288, which
        // keeps the first one's last field, 1, low byte first. That frees the second place for the
        // catalog, whose last field is 0.
        std::vector<playlist_entry> expected = {{newKernelAt, 12288, std::string("\x01\0\0\0", 4)},
                                                {uint64_t(catalog->extents[0].startBlock) * 4096,
                                                 uint64_t(catalog->extents[0].blockCount) * 4096,
                                                 std::string(4, '\0')}};
        // Which of the two lies first on the image depends on the allocation, whereas the playlist
        // is in the order of offsets, so the expectation is sorted likewise.
        std::sort(expected.begin(), expected.end(),
                  [](const auto &a, const auto &b) { return a.offset < b.offset; });
        EXPECT_EQ(remapped.entries, expected);
        // Reads the image as plain bytes, past the format library: the address written in the
        // playlist must be where the kernel truly lies, as a reader at start-up has no catalog to
        // correct it by.
        std::ifstream raw(image, std::ios::binary);
        raw.seekg(std::streamoff(newKernelAt));
        std::string onDisk(kernelBytes.size(), '\0');
        raw.read(onDisk.data(), std::streamsize(onDisk.size()));
        EXPECT_EQ(onDisk, kernelBytes);

        // Hard links stay links: one inode, three names, every reader agrees.
        uint32_t inode = 0;
        for (const char *name : {"/System/linked", "/Applications/linked copy", "/linked too"}) {
            HFSFile *f = hfs_open_with_path(t.v, name, "r&");
            ASSERT_TRUE(f) << name;
            // The first name sets the id that the others must share; a copy that had made three
            // separate files would differ at the second name.
            if (!inode) inode = hfs_file_cnid(f);
            EXPECT_EQ(hfs_file_cnid(f), inode) << name;
            hfs_close(f);
        }
        EXPECT_EQ(hfs_test::read_data(t.v, inode), linkedBytes);
        const hfs_test::ToolResult istat =
            hfs_test::run_tool({"istat", "-f", "hfs", image, std::to_string(inode)});
        EXPECT_NE(istat.out.find("Link count:\t3"), std::string::npos) << istat.out;
        // fls prints the id, a colon, a tab and the full path, so a match shows both that the name
        // is there and that it leads to the shared file.
        const hfs_test::ToolResult fls = hfs_test::run_tool({"fls", "-r", "-p", image});
        for (const char *name : {"System/linked", "Applications/linked copy", "linked too"})
            EXPECT_NE(fls.out.find(std::to_string(inode) + ":\t" + name + "\n"), std::string::npos)
                << name << "\n"
                << fls.out;
        EXPECT_EQ(hfs_test::run_tool({"icat", image, std::to_string(inode)}).out, linkedBytes);
        // Left out, extras, the framework from the base package, the
        // script of a 10.5 system.
        EXPECT_EQ(hfs_cnid_for_path(t.v, "/Applications/Utilities"), 0u);
        hfs_error_clear();
        EXPECT_EQ(hfs_test::read_data(
                      t.v, hfs_cnid_for_path(t.v, "/Library/Application Support/Veltrane/"
                                                  "Launcher.app/Contents/MacOS/Launcher")),
                  "#!/bin/sh\necho launched\n");
        EXPECT_EQ(
            hfs_test::read_data(
                t.v, hfs_cnid_for_path(t.v, "/System/Library/Frameworks/OpenGL.framework/OpenGL")),
            "gl bytes");
        // The memory disk is found just in the script for 10.5 and before, so this line tells
        // which one was chosen from the version on the medium.
        EXPECT_NE(hfs_test::read_data(t.v, hfs_cnid_for_path(t.v, "/etc/rc.cdrom.postWS"))
                      .find("hdik -drivekey"),
                  std::string::npos);
        EXPECT_EQ(hfs_check_volume(t.v, 0, 0), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::check_allocation(t.v), "");
        EXPECT_EQ(hfs_test::check_with_tools(image, t.v), "");
    }
    // An empty override takes the setting back for the tests that follow.
    system_tool_override("template-extras", "");
}

// One medium serves three requests: refused while it isn't mounted, refused by a wrong device
// name, and then carried out. Without loop devices the last one still runs up to the attaching, so
// the test doesn't skip itself but checks as far as it can.
TEST_F(MkTemplate, ScansCopiesBlessesAndRemapsThePlaylistFile) {
    hfs_test::BuilderOptions options;
    hfs_test::ImageBuilder builder(options);
    const uint32_t system = builder.add_folder(builder.kRoot, "System");
    const uint32_t kernel = builder.add_file(system, "mach_kernel", std::string(10000, 'k'));
    builder.set_resource_fork(kernel, hfs_test::pattern(700, 3)); // 3 + 1 blocks
    const uint32_t xcode = builder.add_folder(builder.kRoot, "Xcode Tools");
    builder.add_file(xcode, "Tools.mpkg", std::string(50000, 'x'));            // left out
    builder.add_file(builder.kRoot, ".VolumeIcon.icns", std::string(10, 'i')); // left out
    const uint32_t apps = builder.add_folder(builder.kRoot, "Applications");
    builder.add_folder(apps, "Chess.app");
    const uint32_t utilities = builder.add_folder(apps, "Utilities"); // left out
    builder.add_file(utilities, "x", std::string(100, 'u'));
    // The control character makes the name unusable; the file is skipped with the message
    // "ignoring bad\x01name", looked for below, and the copy goes on.
    builder.add_file(builder.kRoot, "bad\x01name", "skipped");
    const uint32_t library = builder.add_folder(builder.kRoot, "Library");
    builder.add_folder(library, "Application Support");
    builder.add_folder(library, "Preferences");
    const uint32_t systemLibrary = builder.add_folder(system, "Library");
    const uint32_t coreServices = builder.add_folder(systemLibrary, "CoreServices");
    const uint32_t bootEfi = builder.add_file(coreServices, "boot.efi", "efi");
    builder.add_file(coreServices, "SystemVersion.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>ProductVersion</key><string>10.6.8</string></dict></plist>\n");
    builder.add_folder(builder.add_folder(builder.kRoot, "private"), "etc");
    builder.add_file(builder.kRoot, "etc", "private/etc"); // made a link below
    // The boot cache's playlist: its entries are written once the
    // kernel's blocks are known.
    const uint32_t db = builder.add_folder(builder.add_folder(builder.kRoot, "var"), "db");
    // The zeros reserve the exact size, 12 + 2 * 24 = 60 bytes. The contents are written straight
    // into the file's block later, which leaves the catalog and its sizes as they are.
    const uint32_t playlistFile =
        builder.add_file(db, "BootCache.playlist", std::string(12 + 2 * 24, '\0'));
    // The 32-bit systems' playlist, in the older 20-byte layout.
    const uint32_t playlist32File =
        builder.add_file(db, "BootCache.playlist32", std::string(12 + 2 * 20, '\0'));
    const std::string medium = folder.path + "/medium.img";
    std::string error;
    ASSERT_TRUE(builder.write(medium, &error)) << error;
    {
        // Blessed: the system folder and its boot file in the Finder
        // information of the medium's volume header.
        std::fstream header(medium, std::ios::in | std::ios::out | std::ios::binary);
        // Words 0 and 1 of the Finder information: the blessed folder and its boot file, each with
        // the high byte first. The ids are the medium's; the template must carry the ids that its
        // own copies got.
        const uint8_t words[8] = {uint8_t(coreServices >> 24), uint8_t(coreServices >> 16),
                                  uint8_t(coreServices >> 8),  uint8_t(coreServices),
                                  uint8_t(bootEfi >> 24),      uint8_t(bootEfi >> 16),
                                  uint8_t(bootEfi >> 8),       uint8_t(bootEfi)};
        header.seekp(1024 + 80);
        header.write(reinterpret_cast<const char *>(words), sizeof words);
    }
    {
        // Two entries over the kernel's three blocks (4096 and 8192 bytes).
        playlist list;
        list.block_size = 512;
        const uint64_t at = uint64_t(builder.extents(kernel)[0].start) * 4096;
        list.entries = {{at, 4096, std::string(8, '\0')}, {at + 4096, 8192, std::string(8, '\0')}};
        const std::string bytes = write_playlist(list);
        ASSERT_EQ(bytes.size(), 12u + 2 * 24);
        std::fstream file(medium, std::ios::in | std::ios::out | std::ios::binary);
        // The builder's extents give the first block of the file. The 60 bytes fit in that one
        // block, so a single write there replaces the whole contents.
        file.seekp(std::streamoff(uint64_t(builder.extents(playlistFile)[0].start) * 4096));
        file.write(bytes.data(), std::streamsize(bytes.size()));
        // The same ranges in 20-byte entries, the first with 1 in its last field, so that it can
        // be seen below whether that value outlives the merging.
        const std::string old = playlist_bytes({{at, 4096, 1}, {at + 4096, 8192, 0}}, 20);
        ASSERT_EQ(old.size(), 12u + 2 * 20);
        file.seekp(std::streamoff(uint64_t(builder.extents(playlist32File)[0].start) * 4096));
        file.write(old.data(), std::streamsize(old.size()));
    }
    {
        OpenImage m(medium, "r+");
        ASSERT_TRUE(m.v);
        // A symbolic link on HFS+ is a file whose data is the target's path, marked by its type
        // and creator and by the link bits in its mode. The builder must follow it to find the
        // folder for the start-up script.
        ASSERT_TRUE(m.edit(kHFSRootFolderID, "etc", [](auto *, auto *file) {
            file->userInfo.fileType = kSymLinkFileType;
            file->userInfo.fileCreator = 0x72686170; // 'rhap'
            file->permissions.fileMode = 0120755;
        }));
    }

    struct Case {
        std::string device;
        std::string reply;
        std::string message;
    } cases[] = {
        {medium, "1 REPLY -1", "total size: 36864\nerror: couldn't find mount point for media\n"},
        {folder.path + "/none.img", "1 REPLY -1",
         "error: failed to open " + folder.path + "/none.img\n"},
    };
    // 36864 is nine blocks of 4096: four for the kernel's two forks and one each for boot.efi,
    // SystemVersion.plist, the link and the two playlists. The left-out items and the skipped name
    // count nothing. This size is printed before the mount point is missed, whereas the missing
    // file fails at its opening.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        testing::internal::CaptureStderr();
        send("1 mk_template " + c.device + " " + folder.path + "/template.dmg\n");
        EXPECT_EQ(line(), "1 PROGRESS -1 reading");
        EXPECT_EQ(line(), c.reply);
        helper_wait_idle();
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }

    // Mounted (in our own table): the image is made by our own layer,
    // attached, the medium copied into it with the extras, and the device
    // let go again when the command ends.
    std::filesystem::create_directories(folder.path + "/extras/Library");
    std::ofstream(folder.path + "/extras/Library/extra.txt") << "extra";
    ASSERT_EQ(hfs_test::run_tool({"tar", "-cjf", folder.path + "/extras.tar.bz2", "-C",
                                  folder.path + "/extras", "Library"})
                  .status,
              0);
    system_tool_override("template-extras", folder.path + "/extras.tar.bz2");
    setenv("KORVANE_STATE_DIR", (folder.path + "/run").c_str(), 1);
    // The same request as the first one; the entry in the table is what now lets it go past the
    // scan.
    ASSERT_EQ(diskarb::mt_add(folder.path + "/run", {medium, folder.path + "/m", "hfs", 0}), 0);
    const std::string image = folder.path + "/template.dmg";
    testing::internal::CaptureStderr();
    send("2 mk_template " + medium + " " + image + "\n");
    EXPECT_EQ(line(), "2 PROGRESS -1 reading");
    EXPECT_EQ(line(), "2 PROGRESS 0 initialising");
    EXPECT_EQ(line(), "2 PROGRESS 50.000000");
    EXPECT_EQ(line(), "2 PROGRESS 100.000000");
    const bool loops = geteuid() == 0 && access("/dev/loop-control", W_OK) == 0;
    std::vector<double> copying;
    if (loops) {
        EXPECT_EQ(line(), "2 PROGRESS 0 copying");
        // From here on, the prefix "2 PROGRESS " has eleven characters, behind which the number
        // starts.
        std::string l = line();
        for (; l.rfind("2 PROGRESS ", 0) == 0; l = line())
            copying.push_back(std::stod(l.substr(11)));
        EXPECT_EQ(l, "2 REPLY 0");
    } else {
        EXPECT_EQ(line(), "2 REPLY -1");
    }
    helper_wait_idle();
    system_tool_override("template-extras", "");
    const std::string said = testing::internal::GetCapturedStderr();
    // Without loop devices the image has been made and formatted by now, and the attaching is the
    // step that has to fail, with its own message.
    if (!loops) {
        EXPECT_NE(said.find("error: problem attaching"), std::string::npos) << said;
    }
    EXPECT_NE(said.find("ignoring bad\x01name\n"), std::string::npos) << said;
    unsetenv("KORVANE_STATE_DIR");
    // 128 MiB more than the files of the medium.
    EXPECT_EQ(std::filesystem::file_size(image), 129u << 20);
    // No loop device holds the image any more.
    const hfs_test::ToolResult held = hfs_test::run_tool({"losetup", "-j", image});
    EXPECT_EQ(held.out, "");
    if (loops) {
        ASSERT_FALSE(copying.empty());
        EXPECT_TRUE(std::is_sorted(copying.begin(), copying.end()));
        EXPECT_EQ(copying.back(), 100.0);
        // Both forks of the copied file, the left-out items absent; our
        // check and the outside readers agree with what was written.
        cache_ref fd = jt_fd_open(nullptr, image.c_str(), O_RDONLY);
        ASSERT_TRUE(fd);
        // 129 MiB: the 36864 bytes of the files count as one full MiB, and 128 are added. The
        // volume fills the image from byte 0 to the end, there being no partition map.
        HFSVolume *v = hfs_open(fd, 0, 0, 129u << 20, "r");
        EXPECT_TRUE(v) << hfs_test::last_message();
        if (v) {
            HFSFile *kernel = hfs_open_with_path(v, "/System/mach_kernel", "r");
            EXPECT_TRUE(kernel) << hfs_test::last_message();
            if (kernel) {
                std::string data(10000, '\0'), rsrc(700, '\0');
                EXPECT_EQ(hfs_read(kernel, HFSDataFork, 0, data.data(), data.size()), 10000);
                EXPECT_EQ(hfs_read(kernel, HFSRsrcFork, 0, rsrc.data(), rsrc.size()), 700);
                EXPECT_EQ(data, std::string(10000, 'k'));
                EXPECT_EQ(rsrc, hfs_test::pattern(700, 3));
                hfs_close(kernel);
            }
            // A path that isn't there has the id 0. The list holds an excluded folder, an excluded
            // file, an excluded folder inside a copied one, and the name that was skipped.
            for (const char *gone :
                 {"/Xcode Tools", "/.VolumeIcon.icns", "/Applications/Utilities", "/bad\x01name"})
                EXPECT_EQ(hfs_cnid_for_path(v, gone), 0u) << gone;
            hfs_error_clear();
            EXPECT_NE(hfs_cnid_for_path(v, "/Applications/Chess.app"), 0u);
            // Blessed by the ids the copy has, in both headers; the
            // volume shows a custom icon; the open folders are open to all.
            const auto word = [&](uint64_t at, int i) {
                // Gives word `i` of the Finder information: with `at` 0 from the header the
                // library has in memory, otherwise from the header at that byte of the image file.
                // Six words, 24 bytes, are read, so `i` may go up to 5.
                const uint8_t *p =
                    reinterpret_cast<const uint8_t *>(hfs_volume_header_bytes(v)) + 80 + 4 * i;
                if (at) {
                    static uint8_t alternate[24];
                    std::ifstream in(image, std::ios::binary);
                    in.seekg(std::streamoff(at + 80));
                    in.read(reinterpret_cast<char *>(alternate), 24);
                    p = alternate + 4 * i;
                }
                return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            };
            const uint32_t blessed = hfs_cnid_for_path(v, "/System/Library/CoreServices");
            // The second copy of the header lies 1024 bytes before the end of the volume. Reading
            // it from the file shows that both were written; were just the first one blessed, a
            // repair from the second would undo it.
            for (uint64_t at : {uint64_t(0), uint64_t((129ull << 20) - 1024)}) {
                SCOPED_TRACE(at);
                EXPECT_EQ(word(at, 0), blessed);
                EXPECT_EQ(word(at, 1),
                          hfs_cnid_for_path(v, "/System/Library/CoreServices/boot.efi"));
                EXPECT_EQ(word(at, 2), hfs_cnid_for_path(v, "/Applications"));
                // Word 5 repeats the blessed folder of word 0, and word 2 above names the folder
                // to be opened. None of the ids could be taken over from the medium, since the
                // copies are numbered afresh.
                EXPECT_EQ(word(at, 5), blessed);
            }
            EXPECT_NE(blessed, 0u);
            // The playlist names the kernel's new blocks (one entry now, the
            // copy being contiguous) and the image's catalog.
            HFSFile *pl = hfs_open_with_path(v, "/var/db/BootCache.playlist", "r");
            ASSERT_TRUE(pl) << hfs_test::last_message();
            std::string bytes(4096, '\0');
            // The buffer is larger than the file and is cut down to what was read, so the parser
            // sees the file's true length.
            bytes.resize(size_t(hfs_read(pl, HFSDataFork, 0, bytes.data(), bytes.size())));
            hfs_close(pl);
            playlist remapped;
            EXPECT_EQ(parse_playlist(bytes, &remapped), "");
            HFSFile *copiedKernel = hfs_open_with_path(v, "/System/mach_kernel", "r");
            ASSERT_TRUE(copiedKernel);
            const uint64_t kernelAt =
                uint64_t(hfs_test::extents_of(copiedKernel, HFSDataFork)[0].startBlock) * 4096;
            hfs_close(copiedKernel);
            const HFSPlusForkData *catalog =
                hfs_file_fork(hfs_system_file(v, HFS_SYS_CATALOG), HFSDataFork);
            // As the kernel is contiguous in the copy, its two entries of 4096 and 8192 bytes have
            // become one of 12288, and the catalog's first extent takes the other place.
            std::vector<playlist_entry> expected = {
                {kernelAt, 12288, std::string(8, '\0')},
                {uint64_t(catalog->extents[0].startBlock) * 4096,
                 uint64_t(catalog->extents[0].blockCount) * 4096, std::string(8, '\0')}};
            std::sort(expected.begin(), expected.end(),
                      [](const auto &a, const auto &b) { return a.offset < b.offset; });
            EXPECT_EQ(remapped.entries, expected);
            HFSFile *pl32 = hfs_open_with_path(v, "/var/db/BootCache.playlist32", "r");
            ASSERT_TRUE(pl32) << hfs_test::last_message();
            bytes.assign(4096, '\0');
            bytes.resize(size_t(hfs_read(pl32, HFSDataFork, 0, bytes.data(), bytes.size())));
            hfs_close(pl32);
            playlist remapped32;
            EXPECT_EQ(parse_playlist(bytes, &remapped32), "");
            EXPECT_EQ(remapped32.entry_size, 20u);
            // The 20-byte layout has the same two ranges but a last field of four bytes. The
            // kernel's entry keeps the 1 of its first piece, and the catalog's has 0.
            for (playlist_entry &e : expected)
                e.further =
                    e.offset == kernelAt ? std::string("\x01\0\0\0", 4) : std::string(4, '\0');
            EXPECT_EQ(remapped32.entries, expected);
            std::ifstream raw(image, std::ios::binary);
            raw.seekg(std::streamoff(kernelAt));
            std::string onDisk(10000, '\0');
            raw.read(onDisk.data(), 10000);
            EXPECT_EQ(onDisk, std::string(10000, 'k'));
            // The start-up script of a 10.6 system, behind the link "/etc".
            HFSFile *script = hfs_open_with_path(v, "/private/etc/rc.cdrom.postWS", "r");
            EXPECT_TRUE(script) << hfs_test::last_message();
            if (script) {
                const std::string expected = startup_script(10, 6);
                // Ten bytes more than expected are asked for, so that a script that is too long
                // shows up as well as one that is too short.
                std::string text(expected.size() + 10, '\0');
                text.resize(size_t(hfs_read(script, HFSDataFork, 0, text.data(), text.size())));
                EXPECT_EQ(text, expected);
                hfs_close(script);
            }
            hfs_catalog_record rc;
            ASSERT_EQ(hfs_catalog_get_record(v, hfs_cnid_for_path(v, "/private/etc"),
                                             "rc.cdrom.postWS", &rc, true),
                      0);
            // A regular file that its owner may read, write and run, and nobody else.
            EXPECT_EQ(rc.file.permissions.fileMode, 0100700);
            hfs_catalog_record root;
            // The root folder's record is filed under the parent of the root with the volume's
            // name as its own, so finding it proves the name too.
            ASSERT_EQ(hfs_catalog_get_record(v, kHFSRootParentID, "Veltrane Systems Utilities",
                                             &root, true),
                      0);
            EXPECT_EQ(root.folder.userInfo.finderFlags & 0x0400, 0x0400);
            for (const char *open :
                 {"/Library/Application Support", "/Applications", "/Library/Preferences"}) {
                hfs_catalog_record r;
                uint32_t parent = 0;
                std::string path(open);
                // Splits at the last slash: "/Library/Preferences" gives "/Library", and
                // "/Applications" gives an empty string, for which the root stands in. The
                // temporary string lives until the call has returned, so its c_str() holds that
                // long.
                parent = hfs_cnid_for_path(v, path.substr(0, path.rfind('/')).empty()
                                                  ? "/"
                                                  : path.substr(0, path.rfind('/')).c_str());
                ASSERT_EQ(hfs_catalog_get_record(
                              v, parent, path.substr(path.rfind('/') + 1).c_str(), &r, true),
                          0)
                    << open;
                EXPECT_EQ(r.folder.permissions.fileMode & 07777, 0777) << open;
            }
            EXPECT_EQ(hfs_check_volume(v, 0, 0), 0) << hfs_test::last_message();
            EXPECT_EQ(hfs_test::check_allocation(v), "");
            // 7-Zip writes the link "/etc" out as a link, so its bytes
            // differ from the link's data; it does the same on the medium.
            const char kLinkNote[] = "7zz extracts other bytes for /etc\n";
            EXPECT_EQ(hfs_test::check_with_tools(image, v), kLinkNote);
            EXPECT_EQ(hfs_fs_close(v), 0);
            OpenImage m(medium, "r");
            ASSERT_TRUE(m.v);
            // The medium is judged in the same way to show that the note comes from how the tool
            // treats links, and not from the copy.
            EXPECT_NE(hfs_test::check_with_tools(medium, m.v).find(kLinkNote), std::string::npos);
        }
        cache_release(fd);
    }

    // A legacy HFS volume (the wrapper of a wrapped one) is no medium.
    hfs_test::BuilderOptions wrapped;
    // The volume is refused during the reading, before the mount table matters, so this medium
    // needs no entry there.
    wrapped.wrapped = true;
    hfs_test::ImageBuilder legacy(wrapped);
    const std::string hfs = folder.path + "/legacy.img";
    ASSERT_TRUE(legacy.write(hfs, &error)) << error;
    testing::internal::CaptureStderr();
    send("3 mk_template " + hfs + " " + folder.path + "/template.dmg\n");
    EXPECT_EQ(line(), "3 PROGRESS -1 reading");
    EXPECT_EQ(line(), "3 REPLY -1");
    helper_wait_idle();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: volume isn't HFS+\n"),
              std::string::npos);
}

// Media the builder must survive: tables past their first sizes, a
// universal extension archive, a medium too big for the room the image
// has, a hard link whose other name is left out, and names at the format's
// limit (255 units of three UTF-8 bytes each) in a path longer than
// PATH_MAX. Each gives its reply and message and leaves no device attached;
// a refused image is not left on the disk.
TEST_F(MkTemplate, HardMediaGiveTheirMessageAndLeaveNothingAttached) {
    if (!loops()) GTEST_SKIP() << "loop devices need root";
    std::filesystem::create_directories(folder.path + "/extras/Library");
    std::ofstream(folder.path + "/extras/Library/extra.txt") << "extra";
    ASSERT_EQ(hfs_test::run_tool({"tar", "-cjf", folder.path + "/extras.tar.bz2", "-C",
                                  folder.path + "/extras", "Library"})
                  .status,
              0);
    system_tool_override("template-extras", folder.path + "/extras.tar.bz2");
    setenv("KORVANE_STATE_DIR", (folder.path + "/run").c_str(), 1);

    // 255 units of a three-byte character: 765 bytes of UTF-8.
    std::string longName;
    for (int i = 0; i < 255; ++i) longName += "\xE6\x97\xA5";
    const std::string kernelBytes = hfs_test::pattern(12288, 9);
    const std::string linkedBytes = hfs_test::pattern(9000, 4);
    // What a case's `add` leaves for its `check` and for the steps between: ids on the medium, and
    // the path that was built up. An id of 0 means that there is no such file.
    struct Built {
        uint32_t kernel = 0, playlist = 0;
        std::string deepPath;
    };
    struct Case {
        const char *name;
        // Adds the case's items; `withPlaylist` false leaves the boot
        // cache to the extension archive.
        std::function<void(hfs_test::ImageBuilder &, uint32_t system, uint32_t apps, Built &)> add;
        bool withPlaylist;
        std::string imageFolder; // empty: the test folder
        std::string reply;
        std::string said;
        // Whether the outside readers judge the whole image (else the
        // check asks sleuthkit for what matters itself).
        bool allTools;
        // Null for a case whose request must be refused; the loop then checks that no image was
        // left instead of opening one.
        std::function<void(OpenImage &, const Built &, const std::string &image)> check;
    };
    const std::string small = folder.path + "/small";
    Case cases[] = {
        {"more files and extents than the first tables",
         [](hfs_test::ImageBuilder &b, uint32_t, uint32_t, Built &) {
             const uint32_t many = b.add_folder(b.kRoot, "Many");
             // The number goes just past ten thousand, and the first and the last file are read
             // back by their contents, which are their own numbers.
             for (int i = 0; i < 10001; ++i)
                 b.add_file(many, "f" + std::to_string(i), std::to_string(i), {1, 1, 1});
         },
         true, "", "0", "", false,
         [](OpenImage &t, const Built &, const std::string &image) {
             const uint32_t last = hfs_cnid_for_path(t.v, "/Many/f10000");
             EXPECT_EQ(hfs_test::read_data(t.v, last), "10000");
             EXPECT_EQ(hfs_test::read_data(t.v, hfs_cnid_for_path(t.v, "/Many/f0")), "0");
             // Listing ten thousand files through every reader takes long.
             EXPECT_EQ(hfs_test::run_tool({"icat", image, std::to_string(last)}).out, "10000");
         }},
        {"universal extension archive",
         [](hfs_test::ImageBuilder &, uint32_t, uint32_t, Built &) {}, false, "", "0", "", true,
         [&](OpenImage &t, const Built &, const std::string &) {
             HFSFile *f = hfs_open_with_path(t.v, "/System/Library/Extensions.mkext", "r");
             ASSERT_TRUE(f);
             std::string bytes(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
             EXPECT_EQ(hfs_read(f, HFSDataFork, 0, bytes.data(), bytes.size()),
                       int64_t(bytes.size()));
             hfs_close(f);
             HFSFile *k = hfs_open_with_path(t.v, "/System/mach_kernel", "r");
             ASSERT_TRUE(k);
             const uint64_t kernelAt =
                 uint64_t(hfs_test::extents_of(k, HFSDataFork)[0].startBlock) * 4096;
             hfs_close(k);
             std::vector<mkext_archive> archives;
             ASSERT_EQ(parse_mkext(bytes, &archives), "");
             ASSERT_EQ(archives.size(), 2u);
             for (const mkext_archive &a : archives) {
                 // Both archives in the file have a checksum of their own, 12 bytes into each, so
                 // renewing just the first would fail here in the second round.
                 EXPECT_EQ(be({mkext_checksum(bytes, a)}), bytes.substr(size_t(a.at) + 12, 4));
                 const auto module = mkext_part_bytes(bytes, a, a.extensions[1].second);
                 ASSERT_TRUE(module);
                 playlist list;
                 // No length is given this time: the 40 filler bytes behind the playlist are
                 // passed along, and the parser has to go by the count in the header.
                 ASSERT_EQ(parse_playlist(module->substr(64), &list), "");
                 ASSERT_FALSE(list.entries.empty());
                 EXPECT_TRUE(std::any_of(list.entries.begin(), list.entries.end(),
                                         [&](const playlist_entry &e) {
                                             return e.offset == kernelAt && e.length == 12288;
                                         }));
             }
         }},
        {"medium bigger than the room for the image",
         [](hfs_test::ImageBuilder &, uint32_t, uint32_t, Built &) {}, true, small, "-1",
         "error: not enough free space for the image (129 MiB needed, ", false, nullptr},
        {"hard link whose other name is left out",
         [&](hfs_test::ImageBuilder &b, uint32_t system, uint32_t apps, Built &) {
             const uint32_t utilities = b.add_folder(apps, "Utilities");
             // The name under Utilities is excluded, so one of the two names reaches the copy. It
             // must not become a link whose count speaks of two.
             b.add_hard_linked_file(linkedBytes, {{utilities, "x"}, {system, "linked"}});
         },
         true, "", "0", "", true,
         [&](OpenImage &t, const Built &, const std::string &) {
             EXPECT_EQ(hfs_cnid_for_path(t.v, "/Applications/Utilities"), 0u);
             hfs_error_clear();
             hfs_catalog_record r;
             ASSERT_EQ(
                 hfs_catalog_get_record(t.v, hfs_cnid_for_path(t.v, "/System"), "linked", &r, true),
                 0);
             // Its one name left: a file of its own, not a link.
             EXPECT_FALSE(hfs_is_file_hard_link(&r));
             EXPECT_EQ(hfs_test::read_data(t.v, r.file.fileID), linkedBytes);
         }},
        {"names at the limit, deeper than PATH_MAX",
         [&](hfs_test::ImageBuilder &b, uint32_t, uint32_t, Built &built) {
             uint32_t at = b.kRoot;
             for (int level = 0; level < 6; ++level) {
                 at = b.add_folder(at, longName);
                 built.deepPath += "/" + longName;
             }
             b.add_file(at, longName, "deep");
             built.deepPath += "/" + longName;
         },
         true, "", "0", "", false,
         [&](OpenImage &t, const Built &built, const std::string &image) {
             // Six folders and a file, each 765 bytes and a slash: 7 * 766 = 5362, above the 4096
             // of PATH_MAX.
             EXPECT_GT(built.deepPath.size(), size_t(PATH_MAX));
             // Name by name: a lookup by path stops at PATH_MAX.
             uint32_t at = kHFSRootFolderID;
             hfs_catalog_record r;
             // Levels 0 to 5 step into the folders, each time with the id found as the next
             // parent; level 6 is the file, whose id is read from the other half of the record.
             for (int level = 0; level < 7; ++level) {
                 ASSERT_EQ(hfs_catalog_get_record(t.v, at, longName.c_str(), &r, true), 0) << level;
                 at = level < 6 ? r.folder.folderID : r.file.fileID;
             }
             EXPECT_EQ(hfs_test::read_data(t.v, at), "deep");
             // 7-Zip cannot write such names out here (255 bytes at most),
             // and sleuthkit's listing stops short of this depth.
             EXPECT_EQ(hfs_test::run_tool({"icat", image, std::to_string(at)}).out, "deep");
         }},
    };
    // A file system of 32 MiB for the image that cannot fit.
    std::filesystem::create_directories(small);
    // 32 MiB are far below the 129 the image needs, so the room has to run out before the
    // formatting; the part of the message with the free space is left out of the comparison.
    ASSERT_EQ(hfs_test::run_tool({"mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", small}).status,
              0);
    // Unmounts however the test is left, also by an ASSERT. It is declared after the mounting has
    // been asserted, so it never tries to unmount what wasn't mounted, and it runs before the
    // fixture clears its folder.
    struct Unmount {
        std::string at;
        ~Unmount() { EXPECT_EQ(hfs_test::run_tool({"umount", at}).status, 0); }
    } unmount{small};
    int request = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hfs_test::BuilderOptions options;
        // Small blocks: the many files' fragments take little room.
        options.block_size = 512;
        options.size = 96 << 20;
        hfs_test::ImageBuilder b(options);
        const uint32_t system = b.add_folder(b.kRoot, "System");
        Built built;
        built.kernel = b.add_file(system, "mach_kernel", kernelBytes);
        const uint32_t systemLibrary = b.add_folder(system, "Library");
        const uint32_t coreServices = b.add_folder(systemLibrary, "CoreServices");
        b.add_file(coreServices, "SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductVersion</key><string>10.6.8</string></dict></plist>\n");
        // This folder and "Colors" are on the medium already, so that nothing has to be taken for
        // them from a base package, which this test doesn't lay out. A successful case below may
        // not print one warning.
        b.add_folder(b.add_folder(systemLibrary, "Frameworks"), "OpenGL.framework");
        b.add_folder(systemLibrary, "Colors");
        const uint32_t library = b.add_folder(b.kRoot, "Library");
        b.add_folder(library, "Application Support");
        b.add_folder(library, "Preferences");
        b.add_folder(b.kRoot, "etc");
        c.add(b, system, b.add_folder(b.kRoot, "Applications"), built);
        uint32_t mkextFile = 0;
        if (c.withPlaylist)
            built.playlist = b.add_file(b.add_folder(b.add_folder(b.kRoot, "var"), "db"),
                                        "BootCache.playlist", std::string(12 + 2 * 24, '\0'));
        else
            mkextFile = b.add_file(systemLibrary, "Extensions.mkext", "placeholder");
        // Numbered from 0, as the counter goes up further down; each case has a medium file of its
        // own.
        const std::string medium = folder.path + "/medium" + std::to_string(request) + ".img";
        std::string error;
        ASSERT_TRUE(b.write(medium, &error)) << error;
        const uint64_t kernelAt = uint64_t(b.extents(built.kernel)[0].start) * 512;
        // The kernel's 12288 bytes as two touching entries, of 4096 and 8192. Addresses on the
        // medium count blocks of 512 here, not of 4096.
        const std::string list =
            playlist_bytes({{kernelAt, 4096, 1}, {kernelAt + 4096, 8192, 0}}, 24);
        {
            std::fstream raw(medium, std::ios::in | std::ios::out | std::ios::binary);
            const std::string blessed = be({coreServices});
            raw.seekp(1024 + 80);
            raw.write(blessed.data(), 4);
            if (built.playlist) {
                raw.seekp(std::streamoff(uint64_t(b.extents(built.playlist)[0].start) * 512));
                raw.write(list.data(), std::streamsize(list.size()));
            }
        }
        if (mkextFile) {
            const std::string one = bootcache_mkext(list, 0x01008000);
            std::string fat =
                be({0xCAFEBABE, 2, 7, 3, 48, one.size(), 0, 18, 0, 48 + one.size(), one.size(), 0});
            // The two halves are the same archive, laid out behind 48 bytes of header as the
            // offsets above say.
            fat += one + one;
            OpenImage m(medium, "r+");
            ASSERT_TRUE(m.v);
            HFSFile *f = hfs_open_with_path(m.v, "/System/Library/Extensions.mkext", "w");
            ASSERT_TRUE(f);
            ASSERT_EQ(hfs_write(f, HFSDataFork, 0, fat.data(), fat.size()), int64_t(fat.size()));
            hfs_close(f);
        }
        ASSERT_EQ(diskarb::mt_add(folder.path + "/run", {medium, folder.path + "/m", "hfs", 0}), 0);
        const std::string image =
            (c.imageFolder.empty() ? folder.path : c.imageFolder) + "/template.dmg";
        const std::string id = std::to_string(++request);
        testing::internal::CaptureStderr();
        send(id + " mk_template " + medium + " " + image + "\n");
        std::string l;
        while ((l = line()).rfind(id + " PROGRESS", 0) == 0) {
        }
        helper_wait_idle();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l, id + " REPLY " + c.reply) << said;
        if (!c.said.empty()) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        if (c.reply == "0") {
            EXPECT_EQ(said.find("warning: "), std::string::npos) << said;
            EXPECT_EQ(said.find("error: "), std::string::npos) << said;
        }
        EXPECT_EQ(hfs_test::run_tool({"losetup", "-j", image}).out, "");
        // The next case mounts its own medium at the same point, so this entry has to go first.
        ASSERT_EQ(diskarb::mt_remove(folder.path + "/run", medium), 0);
        if (!c.check) {
            // The refusal must also clear away what had been begun of the image.
            EXPECT_FALSE(std::filesystem::exists(image));
            continue;
        }
        OpenImage t(image, "r");
        ASSERT_TRUE(t.v);
        c.check(t, built, image);
        EXPECT_EQ(hfs_check_volume(t.v, 0, 0), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::check_allocation(t.v), "");
        const std::set<uint32_t> sample = {hfs_cnid_for_path(t.v, "/System/mach_kernel")};
        if (c.allTools) {
            EXPECT_EQ(hfs_test::check_with_tools(image, t.v, &sample), "");
        }
    }
    system_tool_override("template-extras", "");
}

// The colours are taken from the system this runs on when it has them; a
// system without "/System/Library/Colors" (any Linux one) passes the step
// over without an error line.
TEST_F(MkTemplate, ColorsComeFromASystemThatHasThem) {
    if (access("/usr/bin/pax", X_OK) != 0 && !hfs_test::tools_required())
        GTEST_SKIP() << "pax is missing";
    struct Case {
        const char *name;
        bool hasColors;
    } cases[] = {{"a system without colours", false}, {"a system with colours", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hfs_test::ImageBuilder builder{hfs_test::BuilderOptions{}};
        // The image has the framework but no "Colors", so the colours are the one part missing.
        // copy_missing_system_parts() is called on it directly, which needs neither the command
        // nor a loop device.
        const uint32_t library =
            builder.add_folder(builder.add_folder(builder.kRoot, "System"), "Library");
        builder.add_folder(builder.add_folder(library, "Frameworks"), "OpenGL.framework");
        const std::string image = folder.path + "/" + std::to_string(c.hasColors) + ".img";
        std::string error;
        ASSERT_TRUE(builder.write(image, &error)) << error;
        const std::string root = folder.path + "/system" + std::to_string(c.hasColors);
        std::filesystem::create_directories(root + "/System/Library");
        if (c.hasColors) {
            std::filesystem::create_directories(root + "/System/Library/Colors");
            std::ofstream(root + "/System/Library/Colors/Blue.clr") << "blue";
        }
        // Sets another root for the running system, so the test decides whether that has colours,
        // whatever this machine holds.
        system_tool_override("system-root", root);
        testing::internal::CaptureStderr();
        {
            OpenImage t(image, "r+");
            ASSERT_TRUE(t.v);
            // Success in both cases: missing colours are no failure. The block closes the volume,
            // so that it is read back below from the file alone.
            EXPECT_EQ(copy_missing_system_parts(t.v, folder.path + "/m"), 0);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        system_tool_override("system-root", "");
        OpenImage t(image, "r");
        ASSERT_TRUE(t.v);
        const uint32_t blue = hfs_cnid_for_path(t.v, "/System/Library/Colors/Blue.clr");
        // Without colours the lookup has failed, as it should; its error must not turn up in the
        // check of the volume.
        hfs_error_clear();
        if (c.hasColors) {
            EXPECT_EQ(hfs_test::read_data(t.v, blue), "blue");
        } else {
            EXPECT_EQ(blue, 0u);
        }
        EXPECT_EQ(hfs_check_volume(t.v, 0, 0), 0) << hfs_test::last_message();
        EXPECT_EQ(hfs_test::check_with_tools(image, t.v), "");
    }
}

// The client is a user in group sudo, not root: the image is made as that
// user, who owns it, and not where that user may not write (a file of
// root's is kept as it was).
class MkTemplateForAUser : public MkTemplate {
  protected:
    // Called by SetUp() before the server starts, so the helper finds this user and group at the
    // other end for the whole test. False, when the host lacks one of them, stops the set-up.
    bool makePair(int fds[2]) override {
        const struct passwd *nobody = getpwnam("nobody");
        const struct group *sudo = getgrnam("sudo");
        return nobody && sudo && socket_pair_as_user(nobody->pw_uid, sudo->gr_gid, fds);
    }
};

TEST_F(MkTemplateForAUser, MakesTheImageAsThatUser) {
    if (!loops()) GTEST_SKIP() << "loop devices need root";
    const struct passwd *nobody = getpwnam("nobody");
    const struct group *sudo = getgrnam("sudo");
    ASSERT_TRUE(nobody && sudo);
    hfs_test::ImageBuilder builder{hfs_test::BuilderOptions{}};
    builder.add_file(builder.add_folder(builder.kRoot, "System"), "mach_kernel", "kernel");
    const std::string medium = folder.path + "/medium.img";
    std::string error;
    ASSERT_TRUE(builder.write(medium, &error)) << error;
    mountMedium(medium);
    // The user has to pass through the test's folder to reach "open", but may not write in it;
    // that is also what makes the second case fail.
    ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0);
    const std::string open = folder.path + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // The mode given to mkdir() is reduced by the umask, so the full rights are set again.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string roots = open + "/root's.dmg";
    std::ofstream(roots) << "root's own";
    // The folder is open to everyone, but the file is root's and others may just read it. Opening
    // it for writing as this user is denied, whereas the helper, had it acted as root, would have
    // overwritten it.
    ASSERT_EQ(chmod(roots.c_str(), 0644), 0);

    struct Case {
        std::string image;
        bool made;
    } cases[] = {
        {open + "/template.dmg", true},
        {folder.path + "/template.dmg", false}, // a folder only root may write
        {roots, false},
    };
    int request = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const std::string id = std::to_string(++request);
        testing::internal::CaptureStderr();
        send(id + " mk_template " + medium + " " + c.image + "\n");
        std::string l;
        while ((l = line()).rfind(id + " PROGRESS", 0) == 0) {
        }
        helper_wait_idle();
        const std::string said = testing::internal::GetCapturedStderr();
        // The medium is no system: the command ends after the copy, the
        // image made and let go.
        EXPECT_EQ(l, id + " REPLY -1") << said;
        EXPECT_EQ(hfs_test::run_tool({"losetup", "-j", c.image}).out, "");
        struct stat st;
        if (c.made) {
            ASSERT_EQ(stat(c.image.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, nobody->pw_uid);
            // The group is that of the peer, sudo, and not the user's own, since the image is made
            // with the identity found on the socket.
            EXPECT_EQ(st.st_gid, sudo->gr_gid);
            continue;
        }
        EXPECT_NE(said.find("error: problem creating image (Permission denied)"), std::string::npos)
            << said;
        // The file that was there must be untouched, in owner and in contents. In the other
        // refused case there was no file before, and none may have appeared.
        if (c.image == roots) {
            ASSERT_EQ(stat(c.image.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            std::ifstream in(roots);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
        } else {
            EXPECT_NE(stat(c.image.c_str(), &st), 0);
        }
    }
}

} // namespace
