// The application's small panels: the file information panel (a click
// ends the editing of its paths field), the borderless floating panel of a
// file's paths, the about panel (closed by any click or when another window
// becomes active), and the chooser of the completion sound.
#pragma once

#include "app/views/JTWindow.h"

#include <QLineEdit>
#include <QPointer>

// The information panel; the main window holds it as its side pane (placed
// in a layout it is no window of its own).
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

// Borderless and floating over the window; it lists every path of the
// shown file under the paths field.
class QVFilePathsPanel : public QWidget {
  public:
    explicit QVFilePathsPanel(QWidget *parent = nullptr);

    // Shows the panel right under the anchor (above it when the screen ends
    // first), as wide as the anchor and HEIGHT tall. It goes away when the
    // anchor is hidden or its window moves or changes size, and on Escape.
    void showBelow(QWidget *anchor, int height);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    // The keyboard goes back to the window the panel was shown for.
    void hideEvent(QHideEvent *event) override;

  private:
    QPointer<QWidget> anchor_;
    QPointer<QWidget> anchorWindow_;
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
