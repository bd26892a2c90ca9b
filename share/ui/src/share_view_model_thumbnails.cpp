// The thumbnail source of the windows: the share view model's preview and verified-original calls.
#include "quillfern/share/request_core.h"
#include "quillfern/share/share_view_model.h"
#include "quillfern/share/transfer/original_download.h"
#include "quillfern/share_ui/share_media_preview.h"

namespace quillfern {

namespace {

// Each call keeps its view model alive until it ends.
QCoro::Task<QByteArray> previewThroughViewModel(std::weak_ptr<ShareViewModel> weak, CorvelShareItem item,
                                                platform::CancellationToken cancel)
{
    std::shared_ptr<ShareViewModel> vm = weak.lock();
    // A view model that is gone ends the call as a cancellation and not as a failure, so the
    // caller can treat it like a thumbnail no longer wanted.
    if (!vm)
        throwCancelled();
    QCoro::Task<QByteArray> call = vm->previewImageData(std::move(item), std::move(cancel));
    co_return co_await std::move(call);
}

QCoro::Task<std::filesystem::path> originalThroughViewModel(std::weak_ptr<ShareViewModel> weak, CorvelShareItem item,
                                                            platform::CancellationToken cancel)
{
    std::shared_ptr<ShareViewModel> vm = weak.lock();
    if (!vm)
        throwCancelled();
    // The thumbnail size limit is added here, so callers of the source cannot leave it out.
    QCoro::Task<std::filesystem::path> call =
        vm->verifiedOriginal(std::move(item), std::move(cancel), kThumbnailOriginalLimit);
    co_return co_await std::move(call);
}

} // namespace

ShareThumbnailSource viewModelThumbnailSource(std::weak_ptr<ShareViewModel> shareViewModel)
{
    ShareThumbnailSource source;
    // The lambda holds a weak pointer, so a window that keeps the source does not keep the view
    // model alive. The work is in a separate coroutine because its parameters are copied into its
    // own frame, whereas a coroutine lambda's captures would go with the lambda if the source were
    // destroyed during a wait.
    source.previewImageData = [shareViewModel](CorvelShareItem item, platform::CancellationToken cancel) {
        return previewThroughViewModel(shareViewModel, std::move(item), std::move(cancel));
    };
    source.verifiedOriginal = [shareViewModel](CorvelShareItem item, platform::CancellationToken cancel) {
        return originalThroughViewModel(shareViewModel, std::move(item), std::move(cancel));
    };
    return source;
}

} // namespace quillfern
