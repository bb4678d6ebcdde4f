// Completes a mount or unmount done by the privileged helper: when the
// helper's command finished, the layer's callback object hears the outcome,
// with the helper's status as the error code and its reply text as reason.
#pragma once

#include "DiskServices/JTDiskArbitration.h"
#include "JTApp/helper/JTHelperCommand.h"

#include <memory>

class JTMountDelegate : public JTHelperToolDelegate {
  public:
    static std::shared_ptr<JTMountDelegate>
    delegateWithDiskCallbackForUnmount(const JTDiskPtr &disk, JTDiskOperationCallback *callback,
                                       bool forUnmount);
    JTMountDelegate(JTDiskPtr disk, JTDiskOperationCallback *callback, bool forUnmount)
        : callback_(callback), disk_(std::move(disk)), forUnmount_(forUnmount) {}

    void helperToolCommandDidFinish(JTHelperCommand *command) override;
    // The reason of a failed command: its reply data as UTF-8; null without
    // data or when the data is not UTF-8.
    static QString reasonFromData(const QByteArray &data);

  private:
    JTDiskOperationCallback *callback_; // not kept alive: its owner does
    JTDiskPtr disk_;
    bool forUnmount_;
};
