/* The terminal shim's C interface: seven functions over one opaque terminal
 * record per session terminal. Status codes are 0 or one of three fixed values,
 * the same on every platform. A record is used by one thread at a time; the
 * responder is called only from inside gvt_terminal_feed, on that thread, and
 * its bytes are valid only during the call. */
#ifndef QUORL_GVT_H
#define QUORL_GVT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gvt_terminal gvt_terminal;

typedef void (*gvt_responder_fn)(void* ctx, const uint8_t* data, size_t len);

enum {
  GVT_OK = 0,
  GVT_EINVAL = -22,  /* NULL handle, NULL data with a length, zero size, NULL out pointer */
  GVT_ENOMEM = -12,  /* out of memory; any failure of resize or render */
  GVT_ESTREAM = -71  /* the stream failed on a byte for another reason */
};

/* NULL when cols or rows is 0 or memory runs out. */
gvt_terminal* gvt_terminal_new(uint16_t cols, uint16_t rows, uint32_t max_scrollback);
void gvt_terminal_free(gvt_terminal* handle);
int32_t gvt_terminal_feed(gvt_terminal* handle, const uint8_t* data, size_t len);
int32_t gvt_terminal_resize(gvt_terminal* handle, uint16_t cols, uint16_t rows);
/* The replay in a new buffer, given back through gvt_buffer_free with its length.
 * A terminal never fed gives NULL and 0. */
int32_t gvt_render_replay(gvt_terminal* handle, uint8_t** out_ptr, size_t* out_len);
void gvt_buffer_free(uint8_t* ptr, size_t len);
/* Replaces the responder pair; a NULL callback turns replies off. */
void gvt_terminal_set_responder(gvt_terminal* handle, void* ctx, gvt_responder_fn callback);

#ifdef __cplusplus
}
#endif

#endif
