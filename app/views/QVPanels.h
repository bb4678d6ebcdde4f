// The application's small panels: the file information panel (a click
// ends the editing of its paths field), the borderless floating panel of a
// file's paths, the about panel (closed by any click or when another window
// becomes active), and the chooser of the completion sound.
#pragma once

#include "app/views/JTWindow.h"

#include <QLineEdit>
#include <QPointer>

class QVInfoPanel : public JTPanel {
  public:
    explicit QVInfoPanel(QWidget *parent = nullptr);

    void setFilePathsPanel(QWidget *panel) { filePathsPanel_ = panel; }
    void setFilePathsView(QWidget *view) { filePathsView_ = view; }
    bool showingPaths() const { return filePathsPanel_ && filePathsPanel_->isVisible(); }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    QPointer<QWidget> filePathsPanel_;
    QPointer<QWidget> filePathsView_;
};

class QVFilePathsPanel : public QWidget {
  public:
    explicit QVFilePathsPanel(QWidget *parent = nullptr);
};

class QVAboutPanel : public QWidget {
  public:
    explicit QVAboutPanel(QWidget *parent = nullptr);

  protected:
    void mousePressEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
};

class QVSoundFileChooser {
  public:
    QVSoundFileChooser(QWidget *prefPanel, QLineEdit *resultField)
        : prefPanel_(prefPanel), resultField_(resultField) {}
    // The sound types the completion sound can be.
    static QStringList soundFileFilters();
    // Opens the chooser as a sheet of the preference panel; OK stores the
    // path in "soundToPlayWhenDone" and turns "playSoundWhenDone" on.
    void chooseSoundFile();
    // What OK does with the chosen file.
    void choseFile(const QString &path);

  private:
    QPointer<QWidget> prefPanel_;
    QPointer<QLineEdit> resultField_;
};
