/* The native capture bridge: flat C entry points of the ScreenCapture module.
 * Buffers and texts it returns belong to the caller and are released only
 * through mac_free / mac_free_str. */
#ifndef VORNIK_SCREEN_CAPTURE_H
#define VORNIK_SCREEN_CAPTURE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*mac_frame_cb)(const uint8_t* bytes, ssize_t len, int32_t keyframe, void* ctx);

int32_t mac_screenshot(int32_t display_idx, const char* bundle_id, int32_t max_width, double quality, uint8_t** out_buf,
                       ssize_t* out_len, int32_t* out_w, int32_t* out_h);
int32_t mac_window_shot(int32_t pid, double want_x, double want_y, double want_w, double want_h, int32_t max_edge,
                        double quality, uint8_t** out_buf, ssize_t* out_len, int32_t* out_w, int32_t* out_h,
                        double* out_frame);
int32_t mac_stream_start(int32_t fps, int32_t max_edge, int32_t bitrate, mac_frame_cb cb, void* ctx, int32_t* out_wh);
void mac_stream_stop(void);
void mac_stream_keyframe(void);
int32_t mac_display_info(double* out);
int32_t mac_front_pid(void);
int32_t mac_activate(int32_t pid);
int32_t mac_launch(const char* query);
char* mac_apps_json(int32_t include_installed);
void mac_free(uint8_t* buf);
void mac_free_str(char* s);
int32_t mac_screen_recording_preflight(void);
int32_t mac_screen_recording_request(void);

#ifdef __cplusplus
}
#endif

#endif
