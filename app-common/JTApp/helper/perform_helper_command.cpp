/*
 * Turns an argument vector into one command line, issues it through the shared JTHelperTool and
 * blocks until the command has ended. Progress text travels from the command through a small
 * delegate to the request's C callback, whose answer can abort the command. Afterwards the status,
 * the descriptor and the reply bytes are copied out into whichever outputs the caller supplied.
 */
#include "JTApp/helper/perform_helper_command.h"

#include "JTApp/JTNSStringExtensions.h"
#include "JTApp/helper/JTHelperTool.h"

#include <QStringDecoder>
#include <cstdlib>
#include <cstring>

namespace {

// Passes each progress line to the request's callback.
class JTHelperToolCDelegate : public JTHelperToolDelegate {
  public:
    explicit JTHelperToolCDelegate(const helper_command_request *request) : request_(request) {}
    void helperToolCommandProgress(JTHelperCommand *command, const QString &text) override {
        const QByteArray utf8 = text.toUtf8();
        if (request_->progress(utf8.constData(), request_->context) != 0) command->abort();
    }
    // The finish needs no callback, since perform_helper_command waits for it itself.
    bool respondsToHelperToolCommandDidFinish() const override { return false; }

  private:
    const helper_command_request *request_;
};

} // namespace

int32_t perform_helper_command(const helper_command_request *request) {
    QString text = QStringLiteral("");
    for (int i = 0; i < request->argc; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString argument = decoder(QByteArrayView(request->argv[i]));
        if (decoder.hasError()) return JTHelperStatusUnavailable;
        JTNSStringExtensions::appendArgument(text, argument);
    }
    std::shared_ptr<JTHelperCommand> command = JTHelperCommand::commandWithString(text);
    std::shared_ptr<JTHelperToolCDelegate> delegate;
    if (request->progress) {
        // The local shared_ptr keeps the delegate alive through the wait, as setDelegate alone
        // does not retain it. The delegate's plain pointer to the request stays valid for the same
        // time.
        delegate = std::make_shared<JTHelperToolCDelegate>(request);
        command->setDelegate(delegate);
    }
    if (request->request_length != 0)
        command->setCommandData(QByteArray(static_cast<const char *>(request->request_data),
                                           static_cast<qsizetype>(request->request_length)));
    QByteArray reply;
    JTHelperTool *tool = JTHelperTool::sharedInstance();
    if (!tool->issue(command)) return JTHelperStatusUnavailable;
    tool->waitForCommandResponse(command.get());
    int32_t status = command->status();
    if (status == 0 && request->fd) {
        *request->fd = tool->getFileDescriptorForCommand(command.get());
        if (*request->fd < 0) status = JTHelperStatusUnavailable;
    }
    // Reply data is handed over whatever the status is, so a failure's message reaches the caller
    // too.
    if (request->data) {
        reply = command->data();
        void *copy = nullptr;
        if (!reply.isEmpty()) {
            copy = malloc(static_cast<size_t>(reply.size()));
            if (copy) memcpy(copy, reply.constData(), static_cast<size_t>(reply.size()));
        }
        *request->data = copy;
        // With an empty reply or a failed malloc, the buffer is null and the length 0.
        if (request->length) *request->length = copy ? static_cast<size_t>(reply.size()) : 0;
    }
    return status;
}
