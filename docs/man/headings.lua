-- Man pages write their section headings in capitals; the Markdown sources
-- keep theirs readable on a repository browser.
function Header(h)
  if h.level ~= 1 then return nil end
  return pandoc.walk_block(h, {
    Str = function(s) return pandoc.Str(pandoc.text.upper(s.text)) end,
    Code = function(c) return pandoc.Code(pandoc.text.upper(c.text)) end,
  })
end
