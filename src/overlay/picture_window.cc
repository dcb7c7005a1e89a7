#include "overlay/picture_window.h"

namespace kiv::overlay {

struct PictureWindow::state {
  int64_t id = 0;
  std::shared_ptr<base::Event> escape = std::make_shared<base::Event>();
};

MacPicture::~MacPicture() {}

void ReleasePicture(const std::shared_ptr<MacPicture>&) {}

PictureWindow::~PictureWindow() {}

base::Result<std::shared_ptr<MacPicture>> PictureWindow::Prepare(const ImageView&) {
  return base::Error(kPictureNotPrepared);
}

base::Error PictureWindow::Show(const std::shared_ptr<MacPicture>&,
                                const std::shared_ptr<MacPicture>&, const std::string&,
                                base::Duration) {
  return base::Error(kWindowClosed);
}

base::Error PictureWindow::Notice(const std::string&) { return base::Error(kWindowClosed); }
void PictureWindow::SetFile(const std::string&) {}
void PictureWindow::SetFullscreen(bool) {}
void PictureWindow::SetHidden(bool) {}
std::shared_ptr<base::Event> PictureWindow::Escaped() const { return s_->escape; }
bool PictureWindow::InPicture() const { return false; }
void PictureWindow::Close() {}
int64_t PictureWindow::ID() const { return s_->id; }
uint32_t PictureWindow::Number() const { return 0; }
int PictureWindow::MaxW() const { return 0; }
int PictureWindow::MaxH() const { return 0; }
double PictureWindow::Scale() const { return 1; }

base::Result<std::unique_ptr<PictureWindow>> OpenPicture(uint32_t, const std::string&,
                                                         const std::string&, bool) {
  return base::Error(kScreenUnavailable);
}

std::string mediaCaption(std::string_view name, std::string_view) {
  return "\xe2\x96\xb6 " + std::string(name);
}

void UseNoticeText(Text*) {}

}  // namespace kiv::overlay

extern "C" void onPlayerClosed(int64_t) {}
