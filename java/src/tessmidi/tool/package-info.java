/**
 * The command-line tool of {@code tessmidi.jar} ({@code java -jar tessmidi.jar list | monitor |
 * send | play | demo | --version}): {@link tessmidi.tool.Tool} runs a command,
 * {@link tessmidi.tool.MessageText} decodes a message into a line of text.
 */
package tessmidi.tool;
