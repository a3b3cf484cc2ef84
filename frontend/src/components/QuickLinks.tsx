import { useEffect, useState, type ReactNode } from "react";
import { Box, Button, Stack } from "@mui/material";
import ForumIcon from "@mui/icons-material/Forum";
import MenuBookIcon from "@mui/icons-material/MenuBook";
import PersonAddIcon from "@mui/icons-material/PersonAdd";
import PublicIcon from "@mui/icons-material/Public";
import { getConfig } from "../lib/config";
import { openUrl } from "../shell-api";
import { alpha, palette } from "../theme";

interface Links {
  website: string;
  wiki: string;
  register: string;
  discord: string;
}

const NO_LINKS: Links = { website: "", wiki: "", register: "", discord: "" };

// Opens the address in the browser; an empty address does nothing, a refusal is not reported.
export function openIfSet(url: string | undefined): void {
  if (url) openUrl(url).catch(() => {});
}

// Four buttons to the game's web pages. The addresses are set together, or not at all.
export function QuickLinks() {
  const [links, setLinks] = useState<Links>(NO_LINKS);

  useEffect(() => {
    let live = true;
    Promise.all(
      ["WEBSITE_URL", "WIKI_URL", "REGISTER_URL", "DISCORD_INVITE"].map((key) => getConfig<unknown>(key)),
    ).then(
      ([website, wiki, register, discord]) => {
        const text = (v: unknown) => (typeof v === "string" ? v : "");
        if (live) setLinks({ website: text(website), wiki: text(wiki), register: text(register), discord: text(discord) });
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const buttons: [string, ReactNode, string][] = [
    ["Website", <PublicIcon />, links.website],
    ["Wiki", <MenuBookIcon />, links.wiki],
    ["Register", <PersonAddIcon />, links.register],
    ["Discord", <ForumIcon />, links.discord],
  ];

  return (
    <Box sx={{ display: "flex", flexDirection: "column", gap: "12px", pt: "4px", width: "100%" }}>
      <Stack spacing="12px">
        {buttons.map(([label, icon, url]) => (
          <Button
            key={label}
            variant="outlined"
            fullWidth
            startIcon={icon}
            onClick={() => openIfSet(url)}
            sx={{
              justifyContent: "flex-start",
              color: "text.primary",
              borderColor: alpha(palette.white, 0.1),
              background: alpha(palette.white, 0.03),
              backdropFilter: "blur(10px)",
              py: "9.6px",
              "&:hover": { borderColor: "primary.main", background: alpha(palette.gold.main, 0.08) },
            }}
          >
            {label}
          </Button>
        ))}
      </Stack>
    </Box>
  );
}
