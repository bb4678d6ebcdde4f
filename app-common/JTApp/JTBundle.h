// The application's folder (the build tree lays out the same one):
//   bin/                the programs
//   lib/                libJTApp.so, libJTMail.so
//   lib/plugins/NAME/   plug-ins of each kind (JTMail: the mail clients)
//   share/korvane/      resources
//   Info.plist          the information dictionary
// Only this class knows the layout.
#pragma once

#include <QString>

class JTBundle {
  public:
    // The folder holding the running program's bin/ folder.
    static JTBundle &mainBundle();

    explicit JTBundle(const QString &bundlePath) : bundlePath_(bundlePath) {}

    QString bundlePath() const;
    // "lib/plugins" of the folder: one subfolder per kind of plug-in.
    QString builtInPlugInsPath() const;
    QString resourcePath() const;
    // The resource NAME.TYPE (NAME alone for an empty type) of share/korvane/,
    // or an empty string when no such file is there.
    QString pathForResourceOfType(const QString &name, const QString &type) const;
    // The text for the key in the string table TABLE.strings of the resources
    // (a property-list dictionary); without a table or an entry, the value,
    // or the key itself when the value is empty.
    QString localizedStringForKeyValueTable(const QString &key, const QString &value,
                                            const QString &table) const;

    // Points the main bundle at another folder (tools and tests run outside
    // the app folder).
    void setBundlePath(const QString &path);

  private:
    QString bundlePath_;
};
