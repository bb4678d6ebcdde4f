// Icons of kinds of media, interned by the URL of their icon file: every disk
// whose media names the same file shares one entry, so the icon is loaded and
// scaled once per kind of media however many disks there are.
#pragma once

#include <QImage>
#include <QUrl>

#include <memory>
#include <mutex>

class JTMediaIcon {
  public:
    // The representative for the URL while one lives; else a new one, which
    // becomes the representative.
    static std::shared_ptr<JTMediaIcon> mediaIconWithURL(const QUrl &url);
    // The image at 32x32, its aspect kept.
    static QImage sized32By32(const QImage &image);

    explicit JTMediaIcon(const QUrl &url) : url_(url) {}
    ~JTMediaIcon();
    JTMediaIcon(const JTMediaIcon &) = delete;
    JTMediaIcon &operator=(const JTMediaIcon &) = delete;

    QUrl url() const;
    void setUrl(const QUrl &url);
    // Filled in by the user of the entry; null until then.
    QImage icon() const;
    void setIcon(const QImage &icon);
    bool masterCopy() const { return masterCopy_; }

    size_t hash() const;
    bool isEqual(const JTMediaIcon *other) const;

  private:
    bool masterCopy_ = false; // set once, under the registry's lock
    mutable std::mutex lock_;
    QUrl url_;
    QImage icon_;
};
