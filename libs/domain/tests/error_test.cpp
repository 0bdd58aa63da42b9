/*
 * Pins the text of domain errors and the contents of error envelopes. Each error is rendered
 * through both to_string and fmt, which must agree. Envelopes are made in a burst to show that
 * their correlation ids stay distinct and are ULIDs in canonical form.
 */
#include "kestrova/domain/error.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/ulid.hpp"

namespace {

using kestrova::domain::DomainError;
using kestrova::domain::ErrorEnvelope;

TEST(DomainError, TextsFillTheirTemplates) {
  struct Case {
    DomainError error;
    const char* text;
  };
  // InvalidId carries the bare prefix and the template adds the underscore, so "img" shows as
  // 'img_'. An empty text still gets its quotes.
  const Case cases[] = {
      {DomainError::InvalidId{"img_123", "img"}, "invalid id: expected prefix 'img_', got 'img_123'"},
      {DomainError::InvalidId{"", "img"}, "invalid id: expected prefix 'img_', got ''"},
      {DomainError::InvalidGeometry{"polygon must have at least one ring"},
       "invalid geometry: polygon must have at least one ring"},
      {DomainError::InvalidDimensions{0, 480}, "image dimensions must be positive, got 0x480"},
      {DomainError::PolygonRingTooShort{2}, "polygon ring must have at least 3 points, got 2"},
      {DomainError::UnsupportedSchemaVersion{1, 2}, "unsupported schema version: expected 1, got 2"},
      {DomainError::QcTagNameTooLong{64}, "a custom QC tag needs a name of at most 64 characters"},
      {DomainError::InvalidPoseSchema{"keypoint_count must be at least 1"},
       "invalid pose schema: keypoint_count must be at least 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ErrorEnvelope, EveryEnvelopeGetsItsOwnCorrelationId) {
  // Made back to back: most fall in one millisecond, yet each id differs.
  std::vector<ErrorEnvelope> envelopes;
  for (int i = 0; i < 50; ++i) envelopes.push_back(ErrorEnvelope::make("images.read_failed", "could not read"));
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const auto& e = envelopes[i];
    EXPECT_EQ(e.code, "images.read_failed");
    EXPECT_EQ(e.message, "could not read");
    ASSERT_EQ(e.correlation_id.size(), 26u);
    // Parsing must succeed before the value is dereferenced below, hence the ASSERT after it.
    auto ulid = kestrova::platform::Ulid::parse(e.correlation_id);
    ASSERT_TRUE(ulid);
    EXPECT_EQ(ulid->to_string(), e.correlation_id);  // upper case
    // Looks back at the earlier envelopes only, so each of the 1225 pairs among 50 ids is compared
    // once.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(envelopes[j].correlation_id, e.correlation_id);
  }
}

}  // namespace
