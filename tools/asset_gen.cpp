// Build-time generator of the embedded asset table.
//
//   asset_gen --web DIR --cpp OUT.cpp --blob OUT.bin --function NAME
//
// Embeds every regular file below DIR (and nothing else) Brotli-compressed into
// OUT.bin, which OUT.cpp pulls in with .incbin so that a 12 MB page set does not
// become a 50 MB array literal. OUT.cpp defines
// `const tessivane::config::AssetTable& tessivane::config::NAME()`.
// HTML pages get the style-nonce placeholder on their style blocks and their
// inline scripts hashed; every ".js" file gets its CSP hash.
#include "config/asset_table_layout.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tessivane::config::kScriptNoncePlaceholder;
using tessivane::config::kStyleNoncePlaceholder;

namespace {

struct Fail { std::string what; };

struct File {
  std::string key;
  std::string raw;                  // after HTML processing
  std::vector<std::string> inline_hashes;
  bool page = false;
  std::string packed;               // Brotli stream
  std::size_t run = 0;              // offset of its byte run in the blob
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Fail{"cannot read " + p.string()};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

std::size_t find_ci(std::string_view s, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= s.size(); ++i)
    if (starts_with_ci(s, i, word)) return i;
  return std::string_view::npos;
}

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Attributes of a start tag, from just after its name to its closing '>'.
// Returns the position after '>' and fills name -> value (names lower-cased).
std::size_t parse_attributes(std::string_view html, std::size_t pos,
                             std::map<std::string, std::string>& attrs, const std::string& where) {
  while (true) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) throw Fail{where + ": unterminated tag"};
    if (html[pos] == '>') return pos + 1;
    std::string name;
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/')
      name += lower(html[pos++]);
    while (pos < html.size() && is_space(html[pos])) ++pos;
    std::string value;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        char q = html[pos++];
        std::size_t end = html.find(q, pos);
        if (end == std::string_view::npos) throw Fail{where + ": unterminated attribute value"};
        value = std::string(html.substr(pos, end - pos));
        pos = end + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') value += html[pos++];
      }
    }
    if (!name.empty()) attrs.emplace(name, value);
  }
}

std::string trim(std::string s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Style blocks gain the style-nonce placeholder; inline scripts are hashed; a
// script loaded from a remote address stops the build, because the policy's
// `script-src 'self'` must never be widened to run code from elsewhere.
void process_html(File& f) {
  const std::string& in = f.raw;
  std::string out;
  out.reserve(in.size() + 64);
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t lt = in.find('<', pos);
    if (lt == std::string::npos) { out.append(in, pos); break; }
    out.append(in, pos, lt - pos);
    if (in.compare(lt, 4, "<!--") == 0) {
      std::size_t end = in.find("-->", lt + 4);
      end = end == std::string::npos ? in.size() : end + 3;
      out.append(in, lt, end - lt);
      pos = end;
      continue;
    }
    std::string tag;
    if (starts_with_ci(in, lt + 1, "style")) tag = "style";
    else if (starts_with_ci(in, lt + 1, "script")) tag = "script";
    std::size_t after_name = lt + 1 + tag.size();
    if (tag.empty() || after_name >= in.size() ||
        !(is_space(in[after_name]) || in[after_name] == '>' || in[after_name] == '/')) {
      out += '<';
      pos = lt + 1;
      continue;
    }
    std::map<std::string, std::string> attrs;
    std::size_t body = parse_attributes(in, after_name, attrs, f.key);
    if (attrs.count("nonce")) throw Fail{f.key + ": a <" + tag + "> carries its own nonce; the build assigns nonces"};
    std::size_t close = find_ci(in, "</" + tag, body);
    if (close == std::string::npos) throw Fail{f.key + ": <" + tag + "> is never closed"};
    if (tag == "style") {
      out.append(in, lt, after_name - lt);
      out += " nonce=\"";
      out += kStyleNoncePlaceholder;
      out += '"';
      out.append(in, after_name, close - after_name);
    } else {
      auto src = attrs.find("src");
      if (src != attrs.end()) {
        std::string address = trim(src->second);
        if (address.size() >= 4 && starts_with_ci(address, 0, "http"))
          throw Fail{f.key + ": script loaded from a remote address (" + address +
                     "); pages may run only their own scripts"};
      } else {
        f.inline_hashes.push_back(csp_hash(std::string_view(in).substr(body, close - body)));
      }
      out.append(in, lt, close - lt);
    }
    pos = close;
  }
  f.raw = std::move(out);
}

bool already_compressed(std::string_view b) {
  return b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) || b.substr(0, 4) == "wOF2" ||
         b.substr(0, 4) == "wOFF";
}

std::string brotli(std::string_view raw) {
  // PNG and WOFF2 barely shrink further; a quick pass keeps the build fast.
  int quality = already_compressed(raw) ? 4 : BROTLI_MAX_QUALITY;
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Fail{"brotli compression failed"};
  out.resize(size);
  return out;
}

// A C++ string literal for any bytes: octal escapes never swallow a following digit
// beyond three, unlike hex escapes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool valid_identifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw Fail{"cannot write " + p.string()};
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need : {"--web", "--cpp", "--blob", "--function"})
    if (!args.count(need)) throw Fail{std::string("usage: asset_gen --web DIR --cpp OUT.cpp --blob OUT.bin --function NAME (missing ") + need + ")"};
  const std::string fn = args["--function"];
  if (!valid_identifier(fn)) throw Fail{"--function must be a C++ identifier"};
  if (sodium_init() < 0) throw Fail{"libsodium failed to start"};

  fs::path web = args["--web"];
  if (!fs::is_directory(web)) throw Fail{web.string() + " is not a folder"};
  std::vector<File> files;
  for (const auto& de : fs::recursive_directory_iterator(web, fs::directory_options::follow_directory_symlink)) {
    if (!de.is_regular_file()) continue;
    File f;
    f.key = "/" + fs::relative(de.path(), web).generic_string();
    f.raw = read_file(de.path());
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  if (files.size() > 0xffffffu) throw Fail{"too many files"};

  std::vector<std::string> script_hashes;
  for (File& f : files) {
    if (f.raw.size() > 0xffffffffu) throw Fail{f.key + " is too large"};
    if (f.raw.find(kStyleNoncePlaceholder) != std::string::npos ||
        f.raw.find(kScriptNoncePlaceholder) != std::string::npos)
      throw Fail{f.key + " contains a nonce placeholder token"};
    if (ends_with(f.key, ".html")) {
      f.page = true;
      process_html(f);
    }
    if (ends_with(f.key, ".js")) script_hashes.push_back(csp_hash(f.raw));
  }

  // Identical files share one byte run; each distinct content is compressed once, in parallel.
  std::map<std::string_view, std::size_t> first_with;  // content -> index of the file that owns the run
  std::vector<std::size_t> owner(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    owner[i] = first_with.emplace(files[i].raw, i).first->second;
  {
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < files.size(); ++i) if (owner[i] == i) todo.push_back(i);
    std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::future<void>> jobs;
    std::atomic<std::size_t> next{0};
    for (std::size_t w = 0; w < workers; ++w)
      jobs.push_back(std::async(std::launch::async, [&] {
        for (std::size_t k; (k = next++) < todo.size();) files[todo[k]].packed = brotli(files[todo[k]].raw);
      }));
    for (auto& j : jobs) j.get();
  }
  std::string blob;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (owner[i] != i) { files[i].run = files[owner[i]].run; files[i].packed = files[owner[i]].packed; continue; }
    files[i].run = blob.size();
    blob += files[i].packed;
  }
  blob.push_back('\0');  // never an empty section

  std::vector<std::string_view> keys;
  for (const File& f : files) keys.push_back(f.key);
  auto index = tessivane::config::build_asset_index(keys);
  if (!index) throw Fail{"no perfect hash found for the keys"};

  const std::string blob_sym = "tv_asset_blob_" + fn;
  std::ostringstream cpp;
  // The path inside .incbin needs its own quotes inside the asm string.
  std::string blob_path = fs::absolute(args["--blob"]).string();
  if (blob_path.find_first_of("\"\\\n") != std::string::npos) throw Fail{"blob path must not contain quotes or backslashes"};
  cpp << "// Generated by tools/asset_gen from " << web.generic_string() << "; do not edit.\n"
      << "#include \"config/asset_table_layout.hpp\"\n"
      << "using namespace std::string_view_literals;\n"
      << "__asm__(\".section .rodata." << blob_sym << ",\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n.globl " << blob_sym << "\\n.hidden " << blob_sym << "\\n\"\n"
      << "        \"" << blob_sym << ":\\n.incbin \\\"" << blob_path << "\\\"\\n\"\n"
      << "        \".previous\\n\");\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char " << blob_sym << "[];\n"
      << "namespace tessivane::config {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].inline_hashes.empty()) continue;
    cpp << "constexpr std::string_view inline_" << i << "[] = {";
    for (const auto& h : files[i].inline_hashes) cpp << literal(h) << "sv, ";
    cpp << "};\n";
  }
  cpp << "const AssetEntry entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    cpp << "  {" << literal(f.key) << "sv, " << blob_sym << " + " << f.run << ", " << f.packed.size() << "u, "
        << f.raw.size() << "u, ";
    if (f.inline_hashes.empty()) cpp << "nullptr, 0u, ";
    else cpp << "inline_" << i << ", " << f.inline_hashes.size() << "u, ";
    cpp << (f.page ? "true" : "false") << "},\n";
  }
  if (files.empty()) cpp << "  {\"\"sv, " << blob_sym << ", 0u, 0u, nullptr, 0u, false},\n";
  cpp << "};\nconstexpr std::uint32_t displacements[] = {";
  for (auto d : index->displacements) cpp << d << "u,";
  cpp << "};\nconstexpr std::uint32_t slots[] = {";
  for (auto s : index->slots) cpp << s << "u,";
  cpp << "};\nconstexpr std::string_view script_hashes[] = {";
  for (const auto& h : script_hashes) cpp << literal(h) << "sv, ";
  if (script_hashes.empty()) cpp << "\"\"sv";
  cpp << "};\n}  // namespace\n\n"
      << "const AssetTable& " << fn << "() {\n"
      << "  static const AssetTable table{entries, " << files.size() << ", " << index->seed << "ULL, displacements, "
      << index->displacements.size() << ", slots, " << (index->slots.size() - 1) << ", script_hashes, "
      << script_hashes.size() << "};\n"
      << "  return table;\n}\n}  // namespace tessivane::config\n";

  write_text(args["--blob"], blob);
  write_text(args["--cpp"], cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Fail& f) {
    std::cerr << "asset_gen: " << f.what << "\n";
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
  }
  return 1;
}
