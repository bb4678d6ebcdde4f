// Makes the widget tests' application object before the first test and
// deletes it after the last, while the program's statics still live.
#include "WidgetTestSupport.h"

namespace {

class WidgetApplication : public testing::Environment {
  public:
    void SetUp() override {
        if (QCoreApplication::instance()) return;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc_, argv_);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

  private:
    int argc_ = 1;
    char name_[19] = "InterfaceKit_tests";
    char *argv_[2] = {name_, nullptr};
    QApplication *app_ = nullptr;
};

[[maybe_unused]] testing::Environment *const environment =
    testing::AddGlobalTestEnvironment(new WidgetApplication);

} // namespace
