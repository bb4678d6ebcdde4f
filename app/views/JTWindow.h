// The application's windows and panels. Once miniaturising is disabled for
// all windows (kiosk mode), every JTWindow and JTPanel, present and future,
// loses its minimise button and ignores requests to minimise.
#pragma once

#include <QMainWindow>
#include <QWidget>

class JTWindow : public QMainWindow {
  public:
    explicit JTWindow(QWidget *parent = nullptr);
    ~JTWindow() override;

    static void disableMiniaturizeInAllWindows();
    static bool miniaturizeDisabled();
    // For tests, which share one process.
    static void setMiniaturizeDisabledForTesting(bool disabled);

  protected:
    void changeEvent(QEvent *event) override;
};

class JTPanel : public QWidget {
  public:
    explicit JTPanel(QWidget *parent = nullptr);
    ~JTPanel() override;

  protected:
    void changeEvent(QEvent *event) override;
};
