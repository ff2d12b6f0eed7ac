// Results are fixed to the last bit, so multiplications and additions
// must stay separate operations: no contraction into fused multiply-add,
// whatever the target supports. Include this before anything else.
#ifndef TARNWICK_FP_CONTRACT_H
#define TARNWICK_FP_CONTRACT_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
