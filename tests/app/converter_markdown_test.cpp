// The Markdown the document export hands over, judged by a document converter's own reading of it:
// the tree it builds from the handed text names no picture but data addresses and other hosts'
// plainly written ones, and everything else in it is what the original text gives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "commands/article_pictures.hpp"
#include "fixtures/child_process.hpp"
#include "text/ascii.hpp"

using json = nlohmann::json;

namespace {

const std::filesystem::path kConverter = "/usr/bin/pandoc";

json converter_tree(const std::string& markdown) {
    qv::test::ChildProcess converter(kConverter, {"-f", "markdown", "-t", "json"});
    converter.write_stdin(markdown);
    converter.close_stdin();
    const auto line = converter.read_line(std::chrono::seconds(60));
    EXPECT_EQ(converter.wait(std::chrono::seconds(60)), 0) << converter.stderr_text();
    if (!line) return json();
    return json::parse(*line)["blocks"];
}

bool may_stay(const std::string& target) {
    static const std::regex other_host(R"(^https?://(cdn\.example\.com|example\.org)/[^@\\]*$)");
    return target.empty() || target.starts_with("data:") || std::regex_match(target, other_host);
}

const std::regex kHtmlPicture(R"re(\b(src|srcset)\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))re", std::regex::icase);
const std::regex kCandidate(R"re(([^\s,]+)[^,]*)re");

// The addresses of the pictures in the tree, and the tree with those that may not stay blanked out.
void judge(json& node, std::vector<std::string>& pictures) {
    if (node.is_array()) {
        for (json& item : node) judge(item, pictures);
        return;
    }
    if (!node.is_object()) return;
    const std::string type = node.value("t", "");
    if (type == "Image") {
        json& target = node["c"][2][0];
        pictures.push_back(target.get<std::string>());
        if (!may_stay(target.get<std::string>())) target = "";
    } else if ((type == "RawInline" || type == "RawBlock") && node["c"][0] == "html") {
        std::string html = node["c"][1].get<std::string>();
        std::string blanked;
        auto at = html.cbegin();
        for (std::sregex_iterator m(html.cbegin(), html.cend(), kHtmlPicture), done; m != done; ++m) {
            std::string value = (*m)[2].str();
            if (value.starts_with('"') || value.starts_with('\'')) value = value.substr(1, value.size() - 2);
            if (qv::text::ascii_lower((*m)[1].str()) == "srcset") {
                for (std::sregex_iterator c(value.cbegin(), value.cend(), kCandidate); c != done; ++c)
                    pictures.push_back((*c)[1].str());
            } else {
                pictures.push_back(value);
            }
            // Whatever a tag's pictures became, the rest of it is compared.
            blanked.append(at, (*m)[0].first);
            blanked += (*m)[1].str() + "=\"\"";
            at = (*m)[0].second;
        }
        blanked.append(at, html.cend());
        node["c"][1] = blanked;
    }
    for (auto& [key, value] : node.items()) judge(value, pictures);
}

TEST(ConverterMarkdown, TheConverterReadsNoPictureOfThisMachineAndEverythingElseAsWritten) {
    ASSERT_TRUE(std::filesystem::exists(kConverter))
        << "scripts/setup installs the converter the tests read with";
    const std::string rows[] = {
        // Spellings that the converter undoes.
        "![x](http://example.com\\@127.0.0.1:8123/path)",
        "![x](http://example.com\\@10.0.0.7/a.png) ![y](http://example.com\\@169.254.169.254/latest)",
        "![x](http://example.com&#64;127.0.0.1:8123/path) ![y](http://example.com&commat;192.168.1.1/a.png)",
        "![x](&#47;etc/passwd) ![y](\\/etc/passwd) ![z](http:&#x2F;&#x2F;127.0.0.1/a.png)",
        "![x](http://127.0.0.1:8123/a.png \"t\") ![y](<file:///etc/passwd> 'u')",
        "![x](/home/u/my pic.png) ![y](/home/u/a b.png \"t\")",
        // What is not a picture stays as written.
        "正文[^1]。\n\n[^1]: 参见《某书》第三章 第二节\n",
        "See [the docs](other.md) and [本地服务](http://127.0.0.1:8080/).\n\n[ref]: "
        "http://127.0.0.1:9/x\n\n[r][ref]",
        "![截图](截图(1).png) and ![shot](/home/u/截图(2).png)",
        // Pictures in every place a block can hold them.
        "> quoted ![x](/home/u/.ssh/id_rsa)\n> and ![y](https://cdn.example.com/y.png)",
        "- one ![x](http://localhost/a.png)\n- two\n\n  ![y](/etc/hostname)\n1. three ![z](notes/a.png)",
        "<img src=\"/etc/hostname\"> <img SRC = '&#47;etc/passwd'> <img src=/etc/hosts>\n\n"
        "<p><img srcset=\"/a.png 1x, https://cdn.example.com/b.png 2x\"></p>",
        "![logo][l] and ![logo2]\n\n[l]: /home/u/.ssh/id_rsa \"t\"\n[logo2]: "
        "<http://127.0.0.1:8123/files/a.png>\n",
        "> ![Ünï][ÜNÏ]\n>\n> [ünï]: /etc/passwd",
        // Code is text: nothing in it is read.
        "`![x](/etc/passwd)` and\n\n```\n![y](/etc/passwd)\n<img src=\"/etc/passwd\">\n```\n\n    "
        "![z](/etc/passwd)\n",
        "[a](x`y) ![z](/etc/passwd) `b`",
        "```\nunclosed ![x](/etc/passwd)",
        // Forms of a destination, a label and a reference the converter also reads.
        "![x](http://127.0.0.1/a.png){width=50%} ![y](/etc/pass\\)wd) ![z]( /etc/passwd )",
        "![a\\]b](/etc/passwd) ![x][] ![Y]\n\n[x]: /etc/passwd\n[y]:\n  /etc/hostname\n  \"t\"\n",
        "[![inner](/etc/passwd)](https://example.org/) ![outer "
        "![inner](/etc/hosts)](https://cdn.example.com/o.png)",
        "# ![x](/etc/passwd)\n\n| a | b |\n|---|---|\n| ![y](/etc/passwd) | `c` |\n",
        "<div>\n![x](/etc/passwd)\n</div>\n\n<!-- c -->![y](/etc/hosts) <IMG SRC=/etc/passwd>",
        "`` ![x](/a) `` and `unmatched ![y](/etc/passwd) and \\`![z](/etc/hosts)\\`",
        "````\n![x](/etc/passwd)\n```\n\n- item\n\n  ~~~\n  ![y](/etc/passwd)\n  "
        "~~~\n\n\t![z](/etc/passwd)\n",
        "[^1]\n\n[^1]: ![x](/etc/passwd) and [a link](http://127.0.0.1:9/)\n",
        "![*a*][*A*]\n\n[*a*]: /etc/passwd\n\n![x](<http://127.0.0.1/a.png>) "
        "![y](http://cdn.example.com/a.png )",
        // What may travel does.
        "![x](data:image/png;base64,iVBO) ![y](https://cdn.example.com/y.png \"t\") "
        "[m](mailto:a@example.com)",
    };
    for (const std::string& original : rows) {
        const std::string handed = qv::app::converter_safe_markdown(original);
        json read = converter_tree(handed);
        json expected = converter_tree(original);
        std::vector<std::string> handed_pictures;
        std::vector<std::string> original_pictures;
        judge(read, handed_pictures);
        judge(expected, original_pictures);
        for (const std::string& picture : handed_pictures)
            EXPECT_TRUE(may_stay(picture)) << "the converter reads " << picture << "\nin " << handed;
        EXPECT_EQ(read, expected) << "handed:\n" << handed << "\nof:\n" << original;
    }
}

}  // namespace
