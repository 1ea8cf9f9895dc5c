/*
 * Holds the HTML of the directory listing page and its create form as text with {{NAME}}
 * placeholders, and fills such text in. The templates are handed out with CRLF line ends, ready to
 * be passed to fill. A page has to be built from the inside out: the form is filled first, and the
 * finished text then goes in as a value for the page. Nothing here escapes HTML, so values must
 * arrive ready for the place they go to.
 */
#include "filemanager/page.hpp"

namespace filemanager::page {
namespace {

// Puts a CR before every LF: "a\nb" grows from 3 bytes to 4. A CR already there is not noticed, so
// text that came with CRLF would end up with two CRs per line; the input must use bare LF.
std::string with_crlf(std::string_view text) {
  std::string out;
  // Leaves room for one line break per 16 bytes, so 1600 bytes reserve 1700; text with shorter
  // lines only costs a reallocation.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Has five placeholders. {{LOGO}} lands in a src attribute, {{TITLE_PATH}} in heading text, and
// {{NOTICE}}, {{ROWS}} and {{FORM}} stand where whole elements fit. {{ROWS}} starts at the left
// margin, so rows bring their own indentation. A row needs its cells in the order name, actions,
// size, to match the header line and the td:nth-child(odd) rules, which style the first and third
// cells. Style and script braces stand singly, so that a double brace marks placeholders alone.
constexpr std::string_view kPage = R"HTML(
                <!DOCTYPE html>
                <html>
                <head>
                    <meta charset="UTF-8">
                    <meta name="viewport" content="width=device-width, initial-scale=1.0">
                    <title>Directory Listing | Filemanager</title>
                    <style>
                    body {
                      font-family: "Intern", sans-serif;
                      background: #f3f3f3;
                      margin: 0;
                      padding: 0;
                      color: #333;
                    }
                    .go--back--btn {
                      text-decoration: none;
                      color: #444;
                      cursor: pointer;
                      display: flex;
                      flex-direction: row;
                      align-items: center;
                      margin: 2rem 2rem 1rem 2rem;
                    }

                    nav {
                      display: flex;
                      align-items: center;
                      justify-content: center;
                      gap: 10px;
                    }
                    nav p {
                      font-size: 3.4rem;
                      font-weight: 700;
                    }
                    .nav--icon {
                      width: 60px;
                    }

                    h1 {
                      color: #444;
                      font-size: 24px;
                      padding: 0 2rem;
                    }
                    a {
                      color: #333;
                      font-size: 16px;
                    }

                    .open--btn {
                      padding: 8px 14px;
                      font-size: 16px;
                      background: #fff !important;
                      border: 1px solid #242424;
                      color: #000 !important;
                    }

                    .container {
                      padding: 0 2rem 2rem 2rem;
                    }

                    table {
                      width: 100%;
                      max-width: 100%;
                      border-collapse: collapse;
                      border-radius: 15px;
                      background: #fff;
                    }
                    .table--container {
                      border: 0.5px solid #bbb;
                      border-radius: 15px;
                    }
                    td {
                      text-align: left;
                      font-weight: 700;
                    }
                    td:nth-child(odd) {
                      display: flex;
                      align-items: center;
                      gap: 10px;
                    }
                    td:nth-child(odd) a {
                      width: 100%;
                    }
                    th {
                      text-align: left;
                      border-bottom: 0.5px solid #bbb;
                      font-weight: 300;
                      font-size: 14px;
                      background: #fff;
                    }
                    table tr:first-child th:first-child {
                      border-top-left-radius: 15px;
                    }
                    table tr:first-child th:last-child {
                      border-top-right-radius: 15px;
                    }
                    table tr:last-child td:first-child {
                      border-bottom-left-radius: 15px;
                    }
                    table tr:last-child td:last-child {
                      border-bottom-right-radius: 15px;
                    }
                    th:nth-child(1) {
                      padding: 0.5rem 2rem;
                    }
                    tr:hover {
                      background: #f3f3f3;
                    }

                    .btn {
                      background: #E94E47;
                      border: none;
                      color: #fff;
                      padding: 8px 14px;
                      text-align: center;
                      text-decoration: none;
                      display: inline-block;
                      font-size: 18px;
                      cursor: pointer;
                      border-radius: 4px;
                    }
                    .btn:hover {
                      background: #ca271f;
                    }

                    .download--btn {
                      width: 120px;
                    }
                    .download--btn a {
                      background: #E94E47;
                      padding: 10px;
                      border-radius: 7px;
                      text-decoration: none;
                      color: #fff;
                      display: flex;
                      width: 80px !important;
                    }

                    .file--name {
                      padding: 4px 14px;
                      margin: 0.5rem 0;
                    }
                    .file--name a {
                      text-decoration: none;
                      color: #555;
                    }

                    form {
                      padding: 1rem 1rem;
                      border-radius: 15px;
                      width: 340px;
                      display: flex;
                      flex-direction: column;
                      gap: 1rem;
                      background: #fff;
                      margin: 1rem 0 3rem 0;
                      border: 0.5px solid #bbb;
                    }
                    input {
                      padding: 0.8rem 1rem;
                      border-radius: 7px;
                      border: 0.5px solid #bbb;
                      outline: none;
                    }
                    form div {
                      width: 340px;
                      display: flex;
                      flex-direction: column;
                    }
                    form select {
                      padding: 0.8rem 1rem;
                      border-radius: 7px;
                      border: 0.5px solid #bbb;
                      outline: none;
                      cursor: pointer;
                      color: #777;
                    }
                    form label {
                      color: #555;
                      font-size: 14px;
                      font-weight: 700;
                      padding: 2px 10px;
                    }
                    form .btn {
                      width: 100%;
                      margin-top: 0rem;
                      border-radius: 7px;
                      padding: 0.6rem 0;
                    }

                    footer {
                      display: flex;
                      gap: 1rem;
                      justify-content: center;
                      margin-bottom: 2rem;
                    }

                    @media screen and (max-width: 650px) {
                      nav {
                        padding: 0 1rem;
                        justify-content: flex-start;
                      }
                      nav p {
                        font-size: 1.4rem;
                        font-weight: 700;
                      }
                      h1 {
                        padding: 0 1rem;
                        margin-block: 0;
                      }
                      .go--back--btn {
                        margin: 1rem;
                      }
                      .container {
                        padding: 0 1rem;
                      }
                      .nav--icon {
                        width: 30px;
                      }
                      form {
                        width: auto;
                      }
                      form div, form button {
                        width: 100%;
                      }
                      footer {
                        justify-content: flex-start;
                        padding: 0 1.4rem;
                        gap: 10px;
                      }
                    }
                    </style>
                </head>
                <body>
                    <nav>
                        <img class="nav--icon" src="{{LOGO}}"></img>
                        <p>quaymark</p>
                    </nav>
                    <h1>Folder and Files: {{TITLE_PATH}}</h1>
                    <p class="go--back--btn" onclick="goback()">go back</p>
                    <div class="container">
                        <div class="table--container">
                            {{NOTICE}}<table>
                                <tr>
                                    <th>Name</th>
                                    <th>Actions</th>
                                    <th>Size</th>
                                </tr>
{{ROWS}}
                            </table>
                        </div>
                        {{FORM}}
                    </div>
                    <footer>
                        <a>tidewisp file manager</a> &#183; <a>folders shared peer to peer</a> &#183; <a>over the public DHT network</a>
                    </footer>
                </body>
                <script>
                    function goback() {
                        window.history.back();
                    }
                </script>
                </html>
            )HTML";

// Posts three fields to {{ACTION}}: item_type, which is folder or file, name, and directory.
// {{OPTIONS}} takes complete option elements that follow the fixed Current Directory entry. The
// required mark and the two-way choice bind only the browser, so code that reads the form cannot
// rely on them. The field names are part of the contract with that code and must change together
// with it.
constexpr std::string_view kForm = R"HTML(
    <form method="POST" action="{{ACTION}}">
        <div>
            <label for="item_type">New Item Type</label>
            <select name="item_type" id="item_type">
                <option value="folder">Folder</option>
                <option value="file">File</option>
            </select>
        </div>
        <div>
            <label for="name">Name</label>
            <input type="text" name="name" id="name" placeholder="Name of the file/folder*" required>
        </div>
        <div>
            <label for="directory">Select Directory</label>
            <select name="directory" id="directory">
                <option value="">Current Directory</option>
                {{OPTIONS}}
            </select>
        </div>
        <button class="btn" type="submit">Create</button>
    </form>)HTML";

// A data URI, so the image travels inside the page and needs no request of its own. The two
// literals join into one string without a break, ready for the src attribute of the page's img
// element.
constexpr std::string_view kLogo =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAG0lEQVR4nGNgGD7gpZ/7f1LwqAGjBtDGgKELAJ5+Kqjax4CbAAAAAElFTkSuQmCC";

}  // namespace

// Walks the template once from left to right. Inserted values are never scanned: with A set to
// "{{B}}" and B to "x", the template "{{A}}" yields "{{B}}", not "x". A value that happens to
// contain {{ROWS}} therefore stays plain text, as long as the result is not used as a template
// again.
std::string fill(std::string_view tmpl, const Pairs& pairs) {
  std::string out;
  out.reserve(tmpl.size());
  std::string_view rest = tmpl;
  for (;;) {
    const std::size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    // From here on rest begins with the "{{" just found; the offsets of 2 below rely on that.
    out += rest.substr(0, open);
    rest.remove_prefix(open);
    bool matched = false;
    for (const auto& [name, value] : pairs) {
      const std::size_t len = name.size() + 4;
      // The size test must stay first: it keeps both substr offsets and the later remove_prefix
      // inside rest when the template ends in the middle of a placeholder. Names are matched
      // exactly, so neither "{{ ROWS }}" nor "{{rows}}" matches ROWS.
      if (rest.size() >= len && rest.substr(2, name.size()) == name && rest.substr(2 + name.size(), 2) == "}}") {
        out += value;
        rest.remove_prefix(len);
        matched = true;
        // The first pair with this name wins; a later duplicate is not used.
        break;
      }
    }
    if (!matched) {
      // Copying the braces and stepping past them keeps an unknown placeholder as it was written
      // and makes sure the loop moves on. A brace directly before a placeholder hides it: in
      // "{{{LOGO}}" the first two braces are copied, and the "{LOGO}}" left over no longer holds
      // an opening pair.
      out += "{{";
      rest.remove_prefix(2);
    }
  }
}

// The conversion runs on the first call, and C++ makes that initialization happen once even when
// threads call together. The returned reference refers to a static string, so callers can pass it
// to fill without copying it.
const std::string& page_template() {
  static const std::string t = with_crlf(kPage);
  return t;
}

// Same one-time conversion. The raw text opens with a line break, so the filled form starts on a
// fresh line inside the page.
const std::string& form_template() {
  static const std::string t = with_crlf(kForm);
  return t;
}

std::string_view logo() { return kLogo; }

}  // namespace filemanager::page
