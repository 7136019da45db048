#pragma once

#include <array>
#include <cstddef>

namespace tazmer::meter {

// Mean of the most recent samples in a fixed window; a full window forgets its oldest.
template <std::size_t Capacity>
class RollingAverage {
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0,
                  "the ring index wraps with a mask");

  public:
    void push(double sample) {
        samples_[next_ & (Capacity - 1)] = sample;
        ++next_;
        has_samples_ = true;
    }

    double average() const {
        if (!has_samples_) return 0.0;
        const std::size_t held = next_ < Capacity ? next_ : Capacity;
        double sum = 0.0;
        for (std::size_t i = 0; i < held; ++i) sum += samples_[i];
        return sum / static_cast<double>(held);
    }

    bool has_samples() const { return has_samples_; }

  private:
    std::array<double, Capacity> samples_{};
    std::size_t next_ = 0;
    bool has_samples_ = false;
};

}  // namespace tazmer::meter
