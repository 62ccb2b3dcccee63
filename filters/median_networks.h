#pragma once

// Exact-median selection networks of 3, 5, 7 and 9 inputs, written once for scalars and
// for vector lanes: `sort(a, b)` leaves the smaller value in a and the larger in b (a
// scalar min/max, or the lane-wise min/max of a register). Each network's answer is the
// middle element of its inputs, with fewer exchanges than a sort.

namespace QX {

template <class Sort, class V>
V Median3(Sort sort, V p0, V p1, V p2) {
  sort(p0, p1);
  sort(p1, p2);
  sort(p0, p1);
  return p1;
}

template <class Sort, class V>
V Median5(Sort sort, V* p) {
  sort(p[0], p[1]);
  sort(p[3], p[4]);
  sort(p[0], p[3]);
  sort(p[1], p[4]);
  sort(p[1], p[2]);
  sort(p[2], p[3]);
  sort(p[1], p[2]);
  return p[2];
}

template <class Sort, class V>
V Median7(Sort sort, V* p) {
  sort(p[0], p[5]);
  sort(p[0], p[3]);
  sort(p[1], p[6]);
  sort(p[2], p[4]);
  sort(p[0], p[1]);
  sort(p[3], p[5]);
  sort(p[2], p[6]);
  sort(p[2], p[3]);
  sort(p[3], p[6]);
  sort(p[4], p[5]);
  sort(p[1], p[4]);
  sort(p[1], p[3]);
  sort(p[3], p[4]);
  return p[3];
}

template <class Sort, class V>
V Median9(Sort sort, V* p) {
  sort(p[1], p[2]);
  sort(p[4], p[5]);
  sort(p[7], p[8]);
  sort(p[0], p[1]);
  sort(p[3], p[4]);
  sort(p[6], p[7]);
  sort(p[1], p[2]);
  sort(p[4], p[5]);
  sort(p[7], p[8]);
  sort(p[0], p[3]);
  sort(p[5], p[8]);
  sort(p[4], p[7]);
  sort(p[3], p[6]);
  sort(p[1], p[4]);
  sort(p[2], p[5]);
  sort(p[4], p[7]);
  sort(p[4], p[2]);
  sort(p[6], p[4]);
  sort(p[4], p[2]);
  return p[4];
}

template <class Sort, class V>
V MedianOf(Sort sort, V* p, int taps) {
  switch (taps) {
    case 3:
      return Median3(sort, p[0], p[1], p[2]);
    case 5:
      return Median5(sort, p);
    case 7:
      return Median7(sort, p);
    default:
      return Median9(sort, p);
  }
}

}  // namespace QX
