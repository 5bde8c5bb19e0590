/*
 * Holds the help text and sorts a raw command line into one of four actions. frontAction tries its
 * rules from the strongest to the weakest and returns at the first that fits, with the command
 * program as the fallback. It keeps no state and looks at nothing but the arguments.
 */
#include "FrontCommand.h"

#include <cstring>

// The line breaks and column spacing are part of the text. Limits and defaults quoted here, such
// as length 8 to 128 and default 20, are plain words that must be kept in step with the code that
// applies them.
const char kUsageText[] =
    "用法：kestrune [命令 [选项]]\n"
    "不带参数时启动托盘面板。\n"
    "\n"
    "  list [--json]                       列出标题、分类、账号、网址（不含密码）\n"
    "  show QUERY [--json] [--field NAME]  显示一条记录；只有 --field secret / otp 输出密钥\n"
    "  add --title T [--category C] [--username U] [--url U] [--notes N]\n"
    "      [--generate | --secret-stdin]   新增记录；密码取自标准输入的下一行或自动生成\n"
    "  edit QUERY [与 add 相同的选项]      修改记录\n"
    "  rm QUERY [--yes]                    删除记录；在终端上先确认，--yes 不问\n"
    "  otp QUERY [--json]                  显示记录当前的两步验证码（--json 另有剩余秒数）\n"
    "  sync                                发送本机未同步的更改，读取、合并、写回\n"
    "  generate [--length N] [--no-symbols]\n"
    "                                      生成一个密码（长度 8 到 128，默认 20）\n"
    "  export FILE                         把加密的密文导出到文件（无需主密码；\n"
    "                                      本机有未封入密文的更改时需要）\n"
    "  export --format keepass-xml|csv FILE\n"
    "                                      把记录不加密地导出给 KeePassXC 等（需要主密码；文件权限 600）\n"
    "  import FILE [--yes]                 用备份文件替换存储中的密文（输入该备份的主密码）；\n"
    "                                      先列出两边的记录条数并询问，--yes 不问（脚本用）\n"
    "  import --from FORMAT FILE [--dry-run] [--update] [--yes]\n"
    "                                      从其他密码管理器或浏览器导出的文件添加记录；先列出预览并询问，\n"
    "                                      --dry-run 只列预览，--update 更新库中相同的记录（默认跳过）\n"
    "      FORMAT：auto、keepassxc-csv、keepass-xml、bitwarden-json、bitwarden-csv、chromium-csv、firefox-csv\n"
    "  passwd                              修改主密码（先输入当前主密码，再输入两次新主密码）；\n"
    "                                      所有设备随后用新主密码解锁\n"
    "  history [--page N]                  列出存储和本机保留的历史版本，新的在前，每版改了什么\n"
    "  restore VERSION [--exact] [--yes]   恢复到某个历史版本，保留之后新增的记录（--exact 完全\n"
    "                                      回到此版本）；在终端上先确认，--yes 不问\n"
    "  undelete QUERY                      找回最近删除（30 天内）的一条记录\n"
    "  config                              显示存储设置（令牌不显示）\n"
    "  config set KEY VALUE                修改一项存储设置；VALUE 为 - 时从标准输入读取\n"
    "      KEY：provider、gitee.api、gitee.token、github.api、github.token、gitea.api、\n"
    "      gitea.token、http.read、http.write、http.method、http.headers\n"
    "  --help | --version\n"
    "\n"
    "QUERY 是记录的 id，或标题（不区分大小写）。\n"
    "主密码：终端上不回显地输入；标准输入不是终端时取其第一行；\n"
    "或 --password-file F（F 的权限必须是 600 且属于当前用户）。\n"
    "退出码：0 成功，1 出错，2 用法错误。\n";

FrontAction frontAction(int argc, const char* const* argv)
{
    auto is = [](const char* arg, const char* word) { return std::strcmp(arg, word) == 0; };
    // This pass covers index 0 and does not stop at "--", so `kestrune show -- --selftest` still
    // counts as a check mode.
    for (int i = 0; i < argc; ++i) {
        for (const char* mode : kModes) {
            if (is(argv[i], mode))
                return FrontAction::Command;
        }
    }
    // argc can be 0 when a program is started with an empty argument list, hence <= and not ==.
    if (argc <= 1)
        return FrontAction::Panel;
    // What follows "--" is an operand: `show -- --help` falls through to Command. Before it the
    // leftmost match wins, so `list --version --help` gives Version.
    for (int i = 1; i < argc && !is(argv[i], "--"); ++i) {
        if (is(argv[i], "--help") || is(argv[i], "-h"))
            return FrontAction::Help;
        if (is(argv[i], "--version"))
            return FrontAction::Version;
    }
    // With argc 3, as in `show help`, the word is an operand and the line stays a Command.
    if (argc == 2 && is(argv[1], "help"))
        return FrontAction::Help;
    return FrontAction::Command;
}
