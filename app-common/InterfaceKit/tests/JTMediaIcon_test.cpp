#include "InterfaceKit/JTMediaIcon.h"

#include <gtest/gtest.h>

namespace {

TEST(JTMediaIcon, OneRepresentativePerUrlWhileItLives) {
    const QUrl url = QUrl::fromLocalFile(QStringLiteral("/icons/Removable.png"));
    auto first = JTMediaIcon::mediaIconWithURL(url);
    // An equal URL made anew finds the same entry; the candidate made for
    // the request is given up without touching the registry.
    auto second = JTMediaIcon::mediaIconWithURL(QUrl(url.toString()));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->masterCopy());
    EXPECT_TRUE(first->isEqual(second.get()));
    EXPECT_EQ(first->hash(), JTMediaIcon(url).hash());
    auto other = JTMediaIcon::mediaIconWithURL(QUrl::fromLocalFile(QStringLiteral("/x.png")));
    EXPECT_NE(other, first);
    EXPECT_FALSE(first->isEqual(other.get()));
    EXPECT_FALSE(first->isEqual(nullptr));

    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    first->setIcon(JTMediaIcon::sized32By32(icon));
    EXPECT_EQ(second->icon().size(), QSize(32, 32));
    // Released: the next request makes a new entry without an icon.
    first.reset();
    second.reset();
    auto fresh = JTMediaIcon::mediaIconWithURL(url);
    EXPECT_TRUE(fresh->icon().isNull());
    EXPECT_TRUE(fresh->masterCopy());
}

} // namespace
