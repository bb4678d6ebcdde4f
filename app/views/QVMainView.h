// The middle of the main window: its content lies in a fade view, and an
// overlay (the "nothing selected" notice and the like) can be shown over
// the same area, pinned to all four edges, while the content fades out.
#pragma once

#include <QWidget>

class JTFadeView;
class QGridLayout;

class QVMainView : public QWidget {
  public:
    explicit QVMainView(QWidget *parent = nullptr);
    ~QVMainView() override;

    // The content (the fade view) fills the view; overlays share its place.
    void setContent(QWidget *content);

    // The first child when it is a fade view, else the second; found once.
    JTFadeView *fadeView();
    // Turns on the fade view's image mode.
    void awakeFromNib();

    QWidget *overlayView() const { return overlayView_; }
    void setOverlayView(QWidget *overlay) { overlayView_ = overlay; }
    void showOverlay(QWidget *overlay, bool animate);
    // Fades the content back in; the overlay goes once that is done.
    void hideOverlay();
    void didFadeIn();
    bool showingOverlay();

  private:
    void removeOverlay();

    QGridLayout *grid_;
    QWidget *overlayView_ = nullptr;
    JTFadeView *fadeView_ = nullptr;
    uint64_t fadeInObserver_ = 0;
};
