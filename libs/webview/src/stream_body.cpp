/*
 * Adapts a StreamBody to GIO's GInputStream. The factory moves the body to the heap and hands the
 * new stream over, reads copy bytes from the stored position and advance it, and finalize deletes
 * the body. Reads and finalize may run on different threads, so both begin by acquiring what the
 * previous holder released.
 */
#include "stream_body.hpp"

#include <new>

#include "thread_handoff.hpp"

namespace kestrova::webview::detail {
namespace {

struct BodyStream {
  GInputStream parent;
  StreamBody* body;
  std::uint64_t position;
};

struct BodyStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(BodyStream, body_stream, G_TYPE_INPUT_STREAM)

gssize read_next(BodyStream* self, void* buffer, gsize count, GError** error) {
  // Zero tells GIO that the stream has ended; returning here also keeps the unsigned subtraction
  // below from wrapping.
  if (self->position >= self->body->length) return 0;
  std::uint64_t left = self->body->length - self->position;
  // With length 10, position 8 and count 4, left is 2 and only 2 bytes are asked for.
  gsize want = count < left ? count : static_cast<gsize>(left);
  auto got = self->body->read_at(self->position, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), want));
  if (!got) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().c_str());
    return -1;
  }
  // Advances by what was actually read, so a short read resumes at the right byte and a failed one
  // leaves the position alone.
  self->position += *got;
  return static_cast<gssize>(*got);
}

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<BodyStream*>(stream);
  // GIO runs each read on one of its worker threads, one read at a time.
  taking_over(self);
  const gssize got = read_next(self, buffer, count, error);
  handing_over(self);
  return got;
}

void body_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BodyStream*>(object);
  taking_over(self);  // the last reference may go on any thread
  delete self->body;
  self->body = nullptr;
  G_OBJECT_CLASS(body_stream_parent_class)->finalize(object);
}

void body_stream_class_init(BodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &body_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = &body_stream_read;
}

void body_stream_init(BodyStream* self) {
  self->body = nullptr;
  self->position = 0;
}

}  // namespace

GInputStream* new_stream_body_input(StreamBody body) {
  auto* self = static_cast<BodyStream*>(g_object_new(body_stream_get_type(), nullptr));
  self->body = new StreamBody(std::move(body));
  handing_over(self);
  return G_INPUT_STREAM(self);
}

}  // namespace kestrova::webview::detail
