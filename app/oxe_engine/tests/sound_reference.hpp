#pragma once

// What the sound profile's filters should do, written from their analog prototypes rather than from
// the engine's coefficients: the bilinear transform maps a digital frequency f to the analog
// Ω = tan(πf/fs) / tan(πf0/fs), so |H| of the prototype there is the digital filter's response.

#include <cmath>
#include <complex>
#include <numbers>

#include "vornix/oxe_engine/sound_profile.hpp"

namespace vornix::soundtest {

enum class Kind { Peaking, LowShelf, HighShelf };

// Peaking with Q 1; shelves with slope 1 (1/Q = √2).
inline double analog_db(Kind kind, double rate, double f0, double gain_db, double f) {
  using Complex = std::complex<double>;
  if (gain_db == 0.0) return 0.0;
  const double a = std::pow(10.0, gain_db / 40.0);
  const double omega = std::tan(std::numbers::pi * f / rate) / std::tan(std::numbers::pi * f0 / rate);
  const Complex s(0.0, omega);
  const double k = std::sqrt(a) * std::numbers::sqrt2;
  Complex h;
  switch (kind) {
  case Kind::Peaking: h = (s * s + s * a + 1.0) / (s * s + s / a + 1.0); break;
  case Kind::LowShelf: h = a * (s * s + k * s + a) / (a * s * s + k * s + 1.0); break;
  case Kind::HighShelf: h = a * (a * s * s + k * s + 1.0) / (s * s + k * s + a); break;
  }
  return 20.0 * std::log10(std::abs(h));
}

// The whole profile's response in dB at f, limiter aside: preamplifier, the ten bands, the bass
// shelf and the boost.
inline double profile_db(const SoundProfile& p, double rate, double f) {
  double db = p.preamp_db + 20.0 * std::log10(p.volume_boost);
  for (std::size_t i = 0; i < kEqBands; ++i) {
    const Kind kind = i == 0 ? Kind::LowShelf : i + 1 == kEqBands ? Kind::HighShelf : Kind::Peaking;
    db += analog_db(kind, rate, kEqBandHz[i], p.eq_gains_db[i], f);
  }
  return db + analog_db(Kind::LowShelf, rate, kBassShelfHz, p.bass_boost_db, f);
}

} // namespace vornix::soundtest
