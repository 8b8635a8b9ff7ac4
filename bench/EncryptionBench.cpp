// Cost of the body encryption every API call pays: AES-128-ECB + Base64 and the MD5 digest.
#include "KPCommonModule/KPEncryption.h"

#include <benchmark/benchmark.h>

// Measures encryption, decryption and hashing separately, each over several body sizes. Inputs are
// built before the timed loop, so an iteration pays for the KPEncryption call alone, and
// DoNotOptimize keeps its unused result from being optimised away. The decrypting run first makes
// its own Base64 text with the same key. Its throughput counts the plain bytes, not the longer
// Base64 text, so it compares directly with encryption.
static void BM_EncryptToBase64(benchmark::State& state)
{
  const QByteArray body(state.range(0), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(KPEncryption::encryptToBase64(body, "0123456789abcdef"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncryptToBase64)->Arg(256)->Arg(64 * 1024)->Arg(1024 * 1024);

static void BM_DecryptFromBase64(benchmark::State& state)
{
  const QByteArray b64 = KPEncryption::encryptToBase64(QByteArray(state.range(0), 'x'), "0123456789abcdef").toLatin1();
  for (auto _ : state)
    benchmark::DoNotOptimize(KPEncryption::decryptDataFromBase64(b64, "0123456789abcdef"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecryptFromBase64)->Arg(256)->Arg(64 * 1024)->Arg(1024 * 1024);

static void BM_Md5(benchmark::State& state)
{
  const QByteArray body(state.range(0), 'x');
  for (auto _ : state)
    benchmark::DoNotOptimize(KPEncryption::md5(body));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(256)->Arg(1024 * 1024);
