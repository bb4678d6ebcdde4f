// Makes the widget tests' one application object before the first test and
// deletes it after the last, while the program's statics still live.
#include "WidgetTestSupport.h"

#include "InterfaceKitTestSupport.h"

namespace {

class WidgetApplication : public testing::Environment {
  public:
    void SetUp() override {
        if (QCoreApplication::instance()) return;
        app_ = &widgetApplication();
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

  private:
    QApplication *app_ = nullptr;
};

[[maybe_unused]] testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new WidgetApplication);

} // namespace
