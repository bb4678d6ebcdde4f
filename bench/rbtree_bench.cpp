// Insert and erase throughput of the intrusive tree against std::multimap on
// the same keys, inserted in the same order and erased in the same order. The
// tree's nodes are allocated once up front (intrusive: no allocation per
// insert); std::multimap allocates a node per insert as it must. Both hold the
// same payload bytes per entry: the 8-byte key and value, then the same with
// 24 bytes (a tree bitmap node) and 64 bytes (a larger record). One item is
// one insert plus one erase.
#include "libfsutils/rbtree.h"

#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <random>
#include <vector>

namespace {

// A payload of Size bytes starting with the key.
template <size_t Size> struct item {
    uint32_t key;
    std::array<unsigned char, Size - sizeof(uint32_t)> rest;
};
static_assert(sizeof(item<8>) == 8 && sizeof(item<24>) == 24 && sizeof(item<64>) == 64);

int compare_keys(const void *a, const void *b, void *) {
    // Every payload starts with its key.
    uint32_t ka = *static_cast<const uint32_t *>(a), kb = *static_cast<const uint32_t *>(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

std::vector<uint32_t> make_keys(size_t n) {
    std::mt19937 rng(42);
    std::vector<uint32_t> keys(n);
    for (auto &k : keys) k = rng();
    return keys;
}

// Erase in a different order from insertion: 7919 is a prime that divides
// none of the sizes, so this visits every index once.
size_t erase_index(size_t i, size_t n) {
    return (i * 7919) % n;
}

template <size_t Size> void BM_RbtreeInsertErase(benchmark::State &state) {
    size_t n = state.range(0);
    std::vector<uint32_t> keys = make_keys(n);
    rbtree *t =
        rbtree_create_with_comparator(compare_keys, nullptr, n * (sizeof(rbtree_node) + Size));
    std::vector<item<Size> *> nodes(n);
    for (size_t i = 0; i < n; i++) {
        nodes[i] = static_cast<item<Size> *>(rbtree_alloc_node(t, Size));
        nodes[i]->key = keys[i];
    }
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++) rbtree_insert_node(t, nodes[i]);
        for (size_t i = 0; i < n; i++) rbtree_remove_node(t, nodes[erase_index(i, n)]);
    }
    state.SetItemsProcessed(state.iterations() * n);
    rbtree_destroy(t);
}

template <size_t Size> void BM_StdMapInsertErase(benchmark::State &state) {
    using rest = decltype(item<Size>::rest);
    size_t n = state.range(0);
    std::vector<uint32_t> keys = make_keys(n);
    std::multimap<uint32_t, rest> m;
    std::vector<typename std::multimap<uint32_t, rest>::iterator> its(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++) its[i] = m.emplace(keys[i], rest{});
        for (size_t i = 0; i < n; i++) m.erase(its[erase_index(i, n)]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void sizes(benchmark::internal::Benchmark *b) {
    b->Arg(1000)->Arg(100000)->Arg(1000000);
}

} // namespace

BENCHMARK(BM_RbtreeInsertErase<8>)->Apply(sizes);
BENCHMARK(BM_StdMapInsertErase<8>)->Apply(sizes);
BENCHMARK(BM_RbtreeInsertErase<24>)->Apply(sizes);
BENCHMARK(BM_StdMapInsertErase<24>)->Apply(sizes);
BENCHMARK(BM_RbtreeInsertErase<64>)->Apply(sizes);
BENCHMARK(BM_StdMapInsertErase<64>)->Apply(sizes);
BENCHMARK_MAIN();
