// Checks the member names of an update archive before anything of it is
// written: no absolute paths, no ".." components, no symbolic or hard link
// that leads outside the folder it is expanded into, no device or other
// special files. The tools that expand the archive are not trusted with this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whether a member named `name` that links to `target` (empty: not a link;
// `hard` for a hard link, whose target is a member path) stays inside.
bool jtu_member_path_safe(const std::string &name);
bool jtu_link_target_safe(const std::string &name, const std::string &target, bool hard);

// A tar stream (ustar, GNU long names, pax headers), fed in chunks of any
// size as it is read.
class JTUTarMemberCheck {
  public:
    // False once something unsafe or malformed was seen (error() says what).
    bool feed(const char *data, size_t length);
    // True when the stream ended well and nothing unsafe was seen.
    bool finish();
    const std::string &error() const { return error_; }

  private:
    bool header(const unsigned char *block);
    bool fail(const std::string &why);
    bool member(const std::string &name, char type, const std::string &link);

    std::vector<unsigned char> pending_; // part of a header block
    uint64_t skip_ = 0;                  // data bytes of the member to pass over
    uint64_t padding_ = 0;
    char collecting_ = 0; // 'L', 'K' or 'x': the data is kept
    std::string collected_;
    std::string longName_, longLink_, paxPath_, paxLink_;
    bool ended_ = false;
    bool failed_ = false;
    std::string error_;
};

// The members of a zip file, from its central directory.
bool jtu_zip_members_safe(const std::string &path, std::string *error);
