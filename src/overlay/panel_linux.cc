#include "overlay/native.h"

extern "C" {

uint32_t kiv_pl_open(int64_t, uint32_t, const char*, int, int*, int*, double*) { return 0; }
kiv_pl_picture* kiv_pl_image(uint8_t*, int, int, int, int) { return nullptr; }
void kiv_pl_release(kiv_pl_picture*) {}
int kiv_pl_show(int64_t, kiv_pl_picture*, double) { return -1; }
void kiv_pl_title(int64_t, const char*) {}
void kiv_pl_full(int64_t, int) {}
void kiv_pl_hidden(int64_t, int) {}
void kiv_pl_close(int64_t) {}
int64_t kiv_pl_under_mouse(void) { return 0; }
void kiv_pl_refit(void) {}

}  // extern "C"
